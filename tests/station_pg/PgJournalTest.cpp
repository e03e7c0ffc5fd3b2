// The journal in a real PostgreSQL server (PgServer.h): every record as it
// was written and once however often it is sent, the serial sequence by the
// file journal's rules and never twice across processes, the schema's
// version, the report's queries against the file's report, and the spool
// while the server is away.
#include <gtest/gtest.h>

#include "station_pg/PgServer.h"

#include <random>
#include <set>

#include "station/FileJournal.h"
#include "station/Report.h"
#include "station/SpooledJournal.h"
#include "station/pg/PgJournal.h"
#include "station/pg/PgSchema.h"

namespace {
using namespace pgtest;

LoadRecord Load(int n, const std::string &time) {
  LoadRecord record;
  record.Id = NewRecordId();
  record.Time = time;
  record.Station = n % 3 == 0 ? "line1" : "line2";
  record.Port = "COM" + std::to_string(3 + n % 4);
  record.Image = n % 5 == 0 ? "/srv/images/боот.rom" : "/srv/images/app.rom";
  record.ImageSha256 = std::string(64, static_cast<char>('a' + n % 6));
  record.ImageBytes = 98304 + static_cast<uint64_t>(n);
  record.DeviceCode = 97;
  record.ResetVector = {0x04, 0x02, 0x00, 0x00, 0x00, static_cast<uint8_t>(n)};
  static const char *const kOutcomes[] = {"done",     "done",   "done",
                                          "rejected", "failed", "cancelled"};
  record.Outcome = kOutcomes[n % 6];
  record.ExitCode = n % 6 < 3 ? 0 : n % 6 - 2;
  record.Message = record.Outcome == "done" ? "Загрузка окончена." : "";
  record.PagesSent = 61 - n % 7;
  record.FinishConfirmed = n % 4 != 0;
  record.Seconds = 5.2 + static_cast<double>((n * 37) % 101) / 1000;
  record.Statistics.Exchanges = 795 + static_cast<uint64_t>(n % 9);
  record.Statistics.Attempts = record.Statistics.Exchanges + static_cast<uint64_t>(n % 3);
  record.Statistics.FailedAttempts[static_cast<size_t>(AttemptFailure::Checksum)] =
      static_cast<uint64_t>(n % 3);
  record.Statistics.FailedAttempts[static_cast<size_t>(AttemptFailure::NoReply)] =
      static_cast<uint64_t>(n % 2);
  record.UnansweredPolls = static_cast<uint64_t>(n % 5);
  record.ProgramName = "korvalen-cli";
  record.ProgramVersion = "0.1";
  if (n % 2 == 0)
    record.Serial = 104000 + static_cast<uint64_t>(n);
  return record;
}

SerialRecord Claim(const std::string &port, ProcessIdentity owner = ThisProcess()) {
  SerialRecord claim;
  claim.Id = NewRecordId();
  claim.Time = UtcTimeNow();
  claim.Station = "line2";
  claim.Port = port;
  claim.Owner = std::move(owner);
  return claim;
}

VoidRecord Void(uint64_t number, const std::string &reason) {
  VoidRecord record;
  record.Id = NewRecordId();
  record.Time = UtcTimeNow();
  record.Number = number;
  record.Station = "line2";
  record.Port = "COM3";
  record.Reason = reason;
  return record;
}

template <class Record> std::vector<std::string> Lines(const std::vector<Record> &records) {
  std::vector<std::string> lines;
  for (const Record &record : records)
    lines.push_back(ToJson(record).dump());
  return lines;
}

// Every figure of a report, in one text to compare.
std::string Figures(const Report &report) {
  std::string text;
  std::vector<GroupSummary> groups = report.Groups;
  groups.push_back(report.All);
  for (const GroupSummary &group : groups) {
    text += group.Key + ": " + std::to_string(group.Loads) + " " + std::to_string(group.Done) +
            " " + std::to_string(group.Rejected) + " " + std::to_string(group.Failed) + " " +
            std::to_string(group.Cancelled) + " share " + std::to_string(group.DoneShare) +
            " median " + (group.MedianSeconds ? std::to_string(*group.MedianSeconds) : "-") +
            " p95 " + (group.P95Seconds ? std::to_string(*group.P95Seconds) : "-") + " exchanges " +
            std::to_string(group.Exchanges) + " failed";
    for (uint64_t count : group.FailedAttempts)
      text += " " + std::to_string(count);
    text += "\n";
  }
  return text;
}

std::string Figures(const std::vector<SerialEntry> &entries) {
  std::string text;
  for (const SerialEntry &entry : entries)
    text += std::to_string(entry.Number) + " " + entry.Time + " " + entry.Station + " " +
            entry.Port + " " + entry.Image + " " + entry.Outcome + " " + entry.LoadTime + " " +
            (entry.Void ? "void " + entry.Reason : "") + "\n";
  return text;
}

class PgStore : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (Missing().empty())
      FServer = new PgServer();
  }
  static void TearDownTestSuite() {
    delete FServer;
    FServer = nullptr;
  }
  void SetUp() override {
    KORVALEN_NEEDS_POSTGRESQL();
    if (!FServer->Running())
      FServer->Start();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char &c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FConnInfo = FServer->NewDatabase(name.substr(0, 60));
    FFolder = FServer->Folder().string() + "-files";
    fs::create_directories(FFolder);
  }
  void TearDown() override {
    std::error_code error;
    fs::remove_all(FFolder, error);
  }

  static inline PgServer *FServer = nullptr;
  std::string FConnInfo;
  fs::path FFolder;
};
} // namespace

// Loads with and without a number, numbers handed out, voids: each read back
// as it was written, and each held once though it was sent three times (a
// spool sends again what it is not sure the server holds).
TEST_F(PgStore, EveryRecordComesBackAsWrittenAndOnceHoweverOftenItIsSent) {
  PgJournal journal(FConnInfo);
  journal.CheckWritable();
  std::vector<LoadRecord> loads;
  for (int n = 0; n < 12; ++n)
    loads.push_back(Load(n, "2026-12-09T10:41:" + std::to_string(10 + n) + ".125Z"));
  loads[3].Serial = UINT64_MAX; // every 64-bit number fits
  std::vector<VoidRecord> voids = {Void(104001, "failed"), Void(104003, "abandoned")};
  voids[1].Time = "2026-12-09T10:42:00.000Z";
  for (int time = 0; time < 3; ++time) {
    for (const LoadRecord &record : loads)
      journal.Append(record);
    for (const VoidRecord &record : voids)
      journal.Append(record);
  }
  std::vector<SerialRecord> serials;
  for (const std::string port : {"COM3", "COM4"}) {
    SerialRecord claim = Claim(port, {4711, "boot/1234"});
    claim.Time = "2026-12-09T10:41:07.002Z";
    claim.Number = journal.TakeSerial(claim, 1, 1, nullptr);
    serials.push_back(claim);
  }
  const JournalContents contents = journal.Read();
  EXPECT_EQ(Lines(contents.Loads), Lines(loads));
  EXPECT_EQ(Lines(contents.Voids), Lines(voids));
  EXPECT_EQ(Lines(contents.Serials), Lines(serials));
}

// The sequence as the file journal hands it out: from --serial-start, one
// step past the highest, a start below what is handed out passed over, a
// number that does not fit refused with nothing handed out.
TEST_F(PgStore, TakesNumbersByTheFileJournalsRules) {
  struct Take {
    uint64_t Start, Step;
    std::optional<uint64_t> Limit; // the largest that fits
  };
  const std::vector<std::vector<Take>> cases = {
      {{1, 1, {}}, {1, 1, {}}, {1, 1, {}}},
      {{104230, 1, {}}, {1, 1, {}}, {104300, 5, {}}, {1, 5, {}}},
      {{10, 10, {}}, {5, 3, {}}, {200, 1, {}}},
      {{250, 1, 255}, {1, 1, 255}, {1, 10, 255}, {1, 1, 255}},
      {{UINT64_MAX - 1, 1, {}}, {1, 1, {}}, {1, 1, {}}},
  };
  int index = 0;
  for (const std::vector<Take> &takes : cases) {
    SCOPED_TRACE(index);
    FileJournal file(FFolder / ("case" + std::to_string(index) + ".jsonl"));
    const std::string database = FServer->NewDatabase("sequence" + std::to_string(index++));
    PgJournal server(database);
    for (const Take &take : takes) {
      const auto fits = [&](uint64_t n) { return !take.Limit || n <= *take.Limit; };
      std::optional<uint64_t> fromFile, fromServer;
      std::string fileRefused, serverRefused;
      try {
        fromFile = file.TakeSerial(Claim("COM3"), take.Start, take.Step, fits);
      } catch (const EJournalError &failure) {
        fileRefused = failure.what();
      }
      try {
        fromServer = server.TakeSerial(Claim("COM3"), take.Start, take.Step, fits);
      } catch (const EServerUnavailable &failure) {
        FAIL() << failure.what();
      } catch (const EJournalError &failure) {
        serverRefused = failure.what();
      }
      EXPECT_EQ(fromServer, fromFile);
      EXPECT_EQ(serverRefused.empty(), fileRefused.empty()) << serverRefused << fileRefused;
      EXPECT_EQ(server.HighestSerial(), file.HighestSerial());
    }
  }
}

// Processes that take numbers at once from one server (stations of a line):
// every number once, none skipped.
TEST_F(PgStore, ProcessesTakingAtOnceNeverGetTheSameNumber) {
  constexpr int kProcesses = 6, kTakes = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      int code = 0;
      try {
        PgJournal own(FConnInfo);
        for (int i = 0; i < kTakes; ++i)
          own.TakeSerial(Claim("COM" + std::to_string(p)), 1, 1, nullptr);
      } catch (const std::exception &failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        code = 1;
      }
      _exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::set<uint64_t> numbers;
  for (const SerialRecord &serial : PgJournal(FConnInfo).Read().Serials)
    EXPECT_TRUE(numbers.insert(serial.Number).second) << serial.Number << " twice";
  ASSERT_EQ(numbers.size(), size_t{kProcesses * kTakes});
  EXPECT_EQ(*numbers.begin(), 1u);
  EXPECT_EQ(*numbers.rbegin(), uint64_t{kProcesses * kTakes});
}

// Made when missing, brought up to date from an older version in one step,
// refused (and left as it is) when newer than this program knows.
TEST_F(PgStore, SchemaMadeWhenMissingMigratedWhenOlderRefusedWhenNewer) {
  struct Case {
    std::optional<int> Before; // nothing: an empty database
    std::string Refusal;       // empty: opened, at kSchemaVersion
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {1, ""},
      {kSchemaVersion, ""},
      {kSchemaVersion + 1, "schema version 3, newer than this program knows (2)"},
  };
  int index = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(index);
    const std::string database = FServer->NewDatabase("schema" + std::to_string(index++));
    PgConnection raw(database, nullptr);
    if (c.Before) {
      EnsureSchema(raw, std::min(*c.Before, kSchemaVersion));
      raw.Exec("UPDATE korvalen.schema_version SET version = " + std::to_string(*c.Before));
    }
    PgJournal journal(database);
    if (c.Refusal.empty()) {
      journal.CheckWritable();
      journal.Append(Load(1, "2026-12-09T10:00:00.000Z"));
      EXPECT_EQ(journal.Read().Loads.size(), 1u);
      EXPECT_EQ(StoredSchemaVersion(raw), kSchemaVersion);
      EXPECT_EQ(raw.Exec("SELECT count(*) FROM pg_indexes WHERE schemaname = 'korvalen' AND "
                         "indexname IN ('loads_time', 'loads_serial', 'serials_station')")
                    .Rows[0][0],
                "3");
    } else {
      try {
        journal.CheckWritable();
        ADD_FAILURE() << "a newer schema was taken";
      } catch (const EServerUnavailable &failure) {
        ADD_FAILURE() << "a newer schema is no outage: " << failure.what();
      } catch (const EJournalError &failure) {
        EXPECT_NE(std::string(failure.what()).find(c.Refusal), std::string::npos) << failure.what();
      }
      EXPECT_EQ(StoredSchemaVersion(raw), *c.Before);
    }
  }
}

// The same records in a file and in the server: every grouping and filter
// gives the same figures, the serial lists the same entries.
TEST_F(PgStore, ReportInTheServerGivesTheFilesFigures) {
  const fs::path path = FFolder / "journal.jsonl";
  FileJournal file(path);
  PgJournal server(FConnInfo);
  std::mt19937 random(20261209);
  for (int n = 0; n < 300; ++n) {
    char time[40];
    std::snprintf(time, sizeof time, "2026-12-%02dT%02d:%02d:%02d.%03dZ", 8 + n % 4,
                  static_cast<int>(random() % 24), static_cast<int>(random() % 60),
                  static_cast<int>(random() % 60), static_cast<int>(random() % 1000));
    LoadRecord record = Load(n, time);
    if (record.Serial) {
      SerialRecord claim = Claim(record.Port);
      claim.Time = time;
      claim.Number = *record.Serial;
      // The number as a store would have handed it out.
      for (Journal *journal : std::initializer_list<Journal *>{&file, &server})
        journal->TakeSerial(claim, claim.Number, 1, nullptr);
      if (record.Outcome != "done")
        for (Journal *journal : std::initializer_list<Journal *>{&file, &server})
          journal->Append(Void(*record.Serial, record.Outcome));
    }
    file.Append(record);
    server.Append(record);
  }
  const JournalContents contents = file.Read();
  const std::vector<ReportFilter> filters = {{"", ""},
                                             {"2026-12-09", ""},
                                             {"", "2026-12-10"},
                                             {"2026-12-09T12", "2026-12-10T06:30"},
                                             {"2026-12-09T12Z", "2026-12-11T00:00:00.000Z"},
                                             {"2026-12", "2026"},
                                             {"2027", ""}};
  for (const ReportFilter &filter : filters) {
    SCOPED_TRACE(filter.Since + " .. " + filter.Until);
    for (ReportGrouping grouping :
         {ReportGrouping::None, ReportGrouping::Port, ReportGrouping::Image, ReportGrouping::Day,
          ReportGrouping::Station})
      EXPECT_EQ(Figures(server.Summarize(grouping, filter)),
                Figures(Summarize(contents.Loads, grouping, filter)));
    EXPECT_EQ(Figures(server.Serials(filter, std::nullopt, false)),
              Figures(Serials(contents, filter)));
    std::vector<SerialEntry> voided;
    for (const SerialEntry &entry : Serials(contents, filter))
      if (entry.Void)
        voided.push_back(entry);
    EXPECT_EQ(Figures(server.Serials(filter, std::nullopt, true)), Figures(voided));
    EXPECT_EQ(Figures(server.Serials(filter, 104004, false)),
              Figures(Serials(contents, filter, 104004)));
  }
}

// A number whose process ended without its load's end is void once, with the
// reason its load gave; a number of a process that still runs is its own.
TEST_F(PgStore, AbandonedNumbersAreVoidOnceAndThoseOfRunningProcessesKept) {
  PgJournal journal(FConnInfo);
  const ProcessIdentity gone{999999, "boot/ended"};
  const uint64_t running = journal.TakeSerial(Claim("COM3"), 1, 1, nullptr);
  const uint64_t abandoned = journal.TakeSerial(Claim("COM4", gone), 1, 1, nullptr);
  const uint64_t failed = journal.TakeSerial(Claim("COM5", gone), 1, 1, nullptr);
  const uint64_t done = journal.TakeSerial(Claim("COM6", gone), 1, 1, nullptr);
  LoadRecord failedLoad = Load(4, "2026-12-09T10:00:00.000Z");
  failedLoad.Serial = failed;
  LoadRecord doneLoad = Load(0, "2026-12-09T10:00:01.000Z");
  doneLoad.Serial = done;
  journal.Append(failedLoad);
  journal.Append(doneLoad);

  EXPECT_EQ(journal.VoidAbandoned("line2"), (std::vector<uint64_t>{abandoned, failed}));
  EXPECT_TRUE(journal.VoidAbandoned("line2").empty()) << "voided twice";
  EXPECT_TRUE(journal.VoidAbandoned("line1").empty());
  std::map<uint64_t, std::string> reasons;
  for (const VoidRecord &record : journal.Read().Voids)
    reasons[record.Number] = record.Reason;
  EXPECT_EQ(reasons,
            (std::map<uint64_t, std::string>{{abandoned, "abandoned"}, {failed, "failed"}}));
  EXPECT_FALSE(reasons.count(running));
}

// What goes wrong says what it is: a password on the command line or a
// string that is none are refused before anything is sent; a server that is
// not there, a password it refuses, a database it lacks are outages, worth
// trying again.
TEST_F(PgStore, WhatGoesWrongSaysWhat) {
  const fs::path wrongPass = FFolder / "wrong.pgpass";
  std::ofstream(wrongPass) << "*:*:*:" << kUser << ":not-the-password\n";
  fs::permissions(wrongPass, fs::perms::owner_read | fs::perms::owner_write);
  const std::string rightPass = ::getenv("PGPASSFILE");
  struct Case {
    std::string ConnInfo;
    std::string PassFile;
    bool Outage;
    std::string Says;
  };
  const std::vector<Case> cases = {
      {FConnInfo + " password=secret", rightPass, false, "holds a password"},
      {"postgresql://korvalen:secret@localhost/line", rightPass, false, "holds a password"},
      {"host='unterminated", rightPass, false, "is no connection string"},
      {"host=" + (FFolder / "none").string() + " dbname=x user=korvalen", rightPass, true,
       "No such file or directory"},
      {FConnInfo, wrongPass.string(), true, "password authentication failed"},
      {FServer->ConnInfo("nosuchdatabase"), rightPass, true, "does not exist"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.ConnInfo);
    ::setenv("PGPASSFILE", c.PassFile.c_str(), 1);
    try {
      PgJournal(c.ConnInfo).CheckWritable();
      ADD_FAILURE() << "taken";
    } catch (const EServerUnavailable &failure) {
      EXPECT_TRUE(c.Outage) << failure.what();
      EXPECT_NE(std::string(failure.what()).find(c.Says), std::string::npos) << failure.what();
    } catch (const EJournalError &failure) {
      EXPECT_FALSE(c.Outage) << failure.what();
      EXPECT_NE(std::string(failure.what()).find(c.Says), std::string::npos) << failure.what();
    }
  }
  ::setenv("PGPASSFILE", rightPass.c_str(), 1);

  // A call that outlasts its bound is a server gone; a longer bound (the
  // report's) waits for it.
  PgConnection hurried(FConnInfo, nullptr, std::chrono::seconds(1));
  EXPECT_THROW(hurried.Exec("SELECT pg_sleep(1.5)"), EServerUnavailable);
  PgConnection patient(FConnInfo, nullptr, std::chrono::seconds(5));
  EXPECT_NO_THROW(patient.Exec("SELECT pg_sleep(1.5)"));
}

// The server stopped: records wait in the spool, numbers are not handed out,
// the change is told once; the server back: the records arrive, once each,
// the spool is emptied, and that too is told. A spool that sends again what
// the server already holds (a crash after the send) changes nothing there.
TEST_F(PgStore, TheSpoolKeepsWhatTheServerCannotTakeAndSendsItOnce) {
  std::vector<ServerStatus> told;
  const fs::path spool = FFolder / "spool.jsonl";
  SpooledJournal journal(std::make_unique<PgJournal>(FConnInfo), spool,
                         [&](const ServerStatus &status) { told.push_back(status); });
  journal.CheckWritable();
  journal.Append(Load(0, "2026-12-09T10:00:00.000Z"));
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(fs::file_size(spool), 0u) << "a confirmed record stays in the spool";

  FServer->Stop();
  std::vector<LoadRecord> waiting = {Load(1, "2026-12-09T10:00:01.000Z"),
                                     Load(2, "2026-12-09T10:00:02.000Z")};
  for (const LoadRecord &record : waiting)
    journal.Append(record);
  journal.Append(Void(104002, "failed"));
  EXPECT_FALSE(journal.CanHandOutNumbers());
  EXPECT_THROW(journal.TakeSerial(Claim("COM3"), 1, 1, nullptr), EServerUnavailable);
  ASSERT_EQ(told.size(), 1u) << "an outage is told once";
  EXPECT_FALSE(told[0].Reachable);
  EXPECT_NE(told[0].Reason.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(FileJournal(spool).Read().Loads.size(), 2u);

  FServer->Start();
  EXPECT_TRUE(journal.Send());
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[1].Reachable);
  EXPECT_EQ(told[1].Sent, 3u);
  EXPECT_EQ(fs::file_size(spool), 0u);

  // Sent again, as after a crash between the server's commit and the note.
  FileJournal(spool).Append(waiting[0]);
  FileJournal(spool).Append(waiting[1]);
  EXPECT_TRUE(journal.Send());
  const JournalContents held = PgJournal(FConnInfo).Read();
  EXPECT_EQ(held.Loads.size(), 3u);
  EXPECT_EQ(held.Voids.size(), 1u);
  EXPECT_TRUE(journal.CanHandOutNumbers());
  EXPECT_EQ(journal.TakeSerial(Claim("COM3"), 1, 1, nullptr), 1u);
}
