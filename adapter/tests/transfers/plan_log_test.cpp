/*
 * Tests the plan log that lets an interrupted transfer plan be resumed. Each run writes one JSON
 * record per line to plans/<id>.jsonl under XDG_DATA_HOME/corvane: first a planStart listing every
 * operation, then opStart, opDone and opFailed records per operation. At start-up
 * load_pending_plans turns each log into a pending plan of the operations not yet done, and
 * removes logs that are finished or hold no plan. It leaves locked or unreadable logs in place.
 * PlanLog opens a log, appends to it, and removes it on finish; the AppState methods list, take
 * and discard pending plans.
 */
#include "transfers/plan_log.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <fstream>
#include <sstream>

#include "app/app_state.hpp"
#include "env_guard.hpp"
#include "json/json_strict.hpp"
#include "kit/files.hpp"
#include "temp_dir.hpp"
#include "test_state.hpp"

namespace corvane {
namespace plan_log_test {

namespace fs = std::filesystem;
using rpc::ExecutionOp;
using rpc::ExecutionOpType;
using testing::read_file;
using testing::write_file;

// The destination comes from the id, so the serialized text is predictable: mkdir_op("a") has dest
// /d/a and no source.
ExecutionOp mkdir_op(std::string id) {
  ExecutionOp op;
  op.id = std::move(id);
  op.type = ExecutionOpType::mkdir;
  op.dest = "/d/" + op.id;
  return op;
}

std::vector<ExecutionOp> mkdir_ops(std::initializer_list<const char*> ids) {
  std::vector<ExecutionOp> ops;
  for (const char* id : ids) ops.push_back(mkdir_op(id));
  return ops;
}

// A log file holds one record per line, so expected file contents are built by joining these.
std::string line(const LogRecord& record) {
  return serialize_log_record(record) + "\n";
}

// Remaining operations are compared by id only; their full records are checked in their own tests.
std::vector<std::string> ids_of(const std::vector<ExecutionOp>& ops) {
  std::vector<std::string> ids;
  for (const auto& op : ops) ids.push_back(op.id);
  return ids;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 keeps the setuid, setgid and sticky bits next to the permissions, so
  // expecting 0700 also rules those bits out.
  return st.st_mode & 07777;
}

// A data directory of its own under a temporary XDG_DATA_HOME, with the plans folder made.
class PlanLogTest : public ::testing::Test {
 protected:
  PlanLogTest() {
    // The code under test finds its logs under XDG_DATA_HOME, so pointing it at the temporary
    // directory keeps every test in its own folder. plans() assumes the layout used when
    // CORVANE_PROFILE is unset.
    env_.set("XDG_DATA_HOME", tmp_.path().string());
    env_.unset("CORVANE_PROFILE");
    fs::create_directories(plans());
  }
  fs::path plans() const { return tmp_.path() / "corvane" / "plans"; }
  fs::path log_file(const std::string& id) const { return plans() / (id + ".jsonl"); }

  testing::TempDir tmp_;
  testing::EnvGuard env_;
};

// ---- Records ------------------------------------------------------------------------------------------

TEST(PlanLogRecord, SerialisesEachVariantExactly) {
  ExecutionOp copy;
  copy.id = "b";
  copy.type = ExecutionOpType::copy;
  copy.source = "/s";
  copy.dest = "/t";
  copy.exclude_paths = std::vector<std::string>{"x", "y/z"};
  ExecutionOp write;
  write.id = "c";
  write.type = ExecutionOpType::write;
  write.dest = "/f.txt";
  write.content = "hi\n";
  ExecutionOp remove;
  remove.id = "d";
  remove.type = ExecutionOpType::remove;
  remove.source = "/old";
  struct Case {
    LogRecord record;
    std::string text;
  };
  // Every operation is written with all six keys in a fixed order and unset fields as null.
  // ExecutionOpType::remove is written as "delete", and an empty PlanStart still carries "ops":[].
  const Case cases[] = {
      {PlanStart{}, R"({"event":"planStart","ops":[]})"},
      {PlanStart{{mkdir_op("a"), copy, write, remove}},
       R"({"event":"planStart","ops":[)"
       R"({"id":"a","type":"mkdir","source":null,"dest":"/d/a","excludePaths":null,"content":null},)"
       R"({"id":"b","type":"copy","source":"/s","dest":"/t","excludePaths":["x","y/z"],"content":null},)"
       R"({"id":"c","type":"write","source":null,"dest":"/f.txt","excludePaths":null,"content":"hi\n"},)"
       R"({"id":"d","type":"delete","source":"/old","dest":null,"excludePaths":null,"content":null}]})"},
      {OpStart{"a"}, R"({"event":"opStart","op_id":"a"})"},
      {OpDone{"a"}, R"({"event":"opDone","op_id":"a"})"},
      {OpFailed{"b", "No such file or directory \"x\""},
       R"({"event":"opFailed","op_id":"b","message":"No such file or directory \"x\""})"},
      {PlanDone{}, R"({"event":"planDone"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_log_record(c.record), c.text);
    // What is written reads back as the same record.
    auto back = parse_log_record(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    EXPECT_EQ(back->index(), c.record.index());
    EXPECT_EQ(serialize_log_record(*back), c.text);
  }
}

TEST(PlanLogRecord, ReadsRecordsInAnyKeyOrderAndIgnoresUnknownKeys) {
  // Key order, surrounding whitespace and unknown keys don't matter. A key that an event doesn't
  // use is ignored even with the wrong type, as op_id 5 on planDone shows, and absent operation
  // fields read back as null.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"op_id":"a","event":"opDone"})", R"({"event":"opDone","op_id":"a"})"},
      {R"( {"event":"opStart","op_id":"a","extra":[1,2]} )", R"({"event":"opStart","op_id":"a"})"},
      {R"({"event":"planDone","op_id":5})", R"({"event":"planDone"})"},
      {R"({"event":"planStart","ops":[{"type":"mkdir","id":"a","other":1}]})",
       R"({"event":"planStart","ops":[{"id":"a","type":"mkdir","source":null,"dest":null,"excludePaths":null,)"
       R"("content":null}]})"},
  };
  for (const auto& [in, out] : cases) {
    auto record = parse_log_record(in);
    ASSERT_TRUE(record.has_value()) << in << ": " << record.error();
    EXPECT_EQ(serialize_log_record(*record), out);
  }
}

TEST(PlanLogRecord, RefusesWhatIsNotARecord) {
  // These are refused: empty or cut-off text, anything but an object, a missing event, op_id,
  // message or ops, an unknown event or operation type, duplicate keys, a non-string op_id,
  // invalid UTF-8, and text after the object.
  const std::string cases[] = {
      "",
      "{",
      R"({"event":"opDone","op_i)",  // cut off by a crash
      "[]",
      R"("opDone")",
      R"({"op_id":"a"})",
      R"({"event":"opDone"})",
      R"({"event":"opFailed","op_id":"a"})",
      R"({"event":"opMoved","op_id":"a"})",
      R"({"event":"opDone","event":"opDone","op_id":"a"})",
      R"({"event":"opDone","op_id":"a","op_id":"b"})",
      R"({"event":"opDone","op_id":7})",
      R"({"event":"planStart"})",
      R"({"event":"planStart","ops":[{"id":"a","type":"rename"}]})",
      R"({"event":"planStart","ops":[{"id":"a"}]})",
      "{\"event\":\"opDone\",\"op_id\":\"\xff\"}",  // not UTF-8
      R"({"event":"opDone","op_id":"a"} x)",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_log_record(text).has_value()) << text;
}

TEST(PlanLogRecord, MissingEventIsReportedByName) {
  auto r = parse_log_record(R"({"op_id":"a"})");
  ASSERT_FALSE(r.has_value());
  // The error text names the absent key, so a caller can report which field was missing.
  EXPECT_NE(r.error().find("missing field `event`"), std::string::npos) << r.error();
}

// ---- Start-up scan ------------------------------------------------------------------------------------

TEST_F(PlanLogTest, ScanTurnsEachLogIntoAPendingPlanOrRemovesIt) {
  struct Case {
    const char* name;
    std::string text;
    // listed means the scan keeps the log and reports it; otherwise the log must be gone after the
    // scan. completed and total count operations of the plan.
    bool listed;
    std::vector<std::string> remaining;
    std::uint64_t completed;
    std::uint64_t total;
  };
  const std::string start_abc = line(PlanStart{mkdir_ops({"a", "b", "c"})});
  const std::string start_ab = line(PlanStart{mkdir_ops({"a", "b"})});
  // In "partial", a is done and b only started, so b and c remain with 1 of 3 done. An op that
  // ended in opFailed remains, and a torn last line is ignored. After a second planStart its ops
  // replace the first list, but the earlier opDone a still counts, leaving only x. Done is matched
  // by id, so an undone a that appears twice stays twice. A planDone anywhere, no planStart, no
  // records, all ops done, or an empty plan each remove the log.
  const Case cases[] = {
      {"partial", start_abc + line(OpStart{"a"}) + line(OpDone{"a"}) + line(OpStart{"b"}), true, {"b", "c"}, 1, 3},
      {"failed-last",
       start_ab + line(OpStart{"a"}) + line(OpDone{"a"}) + line(OpStart{"b"}) + line(OpFailed{"b", "boom"}),
       true,
       {"b"},
       1,
       2},
      {"torn-last-line",
       start_ab + line(OpStart{"a"}) + line(OpDone{"a"}) + R"({"event":"opDone","op_id":"b)",
       true,
       {"b"},
       1,
       2},
      {"bad-lines-skipped",
       start_abc + "\n" + "garbage\n" + "{\"event\":\"opDone\",\"op_id\":\"\xff\"}\n" + line(OpDone{"c"}),
       true,
       {"a", "b"},
       1,
       3},
      {"later-start-replaces",
       start_abc + line(OpDone{"a"}) + line(PlanStart{mkdir_ops({"a", "x"})}),
       true,
       {"x"},
       1,
       2},
      {"repeated-id", line(PlanStart{mkdir_ops({"a", "b", "a"})}) + line(OpDone{"b"}), true, {"a", "a"}, 1, 3},
      {"done-before-start", line(OpDone{"a"}) + start_ab, true, {"b"}, 1, 2},
      {"plan-done", start_ab + line(OpDone{"a"}) + line(PlanDone{}), false, {}, 0, 0},
      {"plan-done-first", line(PlanDone{}) + start_ab, false, {}, 0, 0},
      {"no-plan-start", line(OpStart{"a"}) + line(OpDone{"a"}), false, {}, 0, 0},
      {"empty", "", false, {}, 0, 0},
      {"only-garbage", "not json\n{\"event\":\n", false, {}, 0, 0},
      {"all-done", start_ab + line(OpDone{"a"}) + line(OpDone{"b"}), false, {}, 0, 0},
      {"empty-plan", line(PlanStart{}), false, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes alone say what the scan of the file says.
    auto from_bytes = pending_plan_from_log(c.name, c.text);
    EXPECT_EQ(from_bytes.has_value(), c.listed);
    if (from_bytes) {
      EXPECT_EQ(ids_of(from_bytes->remaining_ops), c.remaining);
      EXPECT_EQ(from_bytes->completed_count, c.completed);
      EXPECT_EQ(from_bytes->total_count, c.total);
    }
    write_file(log_file(c.name), c.text);
    auto plans = load_pending_plans();
    // The scan removes exactly the logs it does not list.
    EXPECT_EQ(fs::exists(log_file(c.name)), c.listed);
    if (!c.listed) {
      EXPECT_TRUE(plans.empty());
      continue;
    }
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0]->plan_id, c.name);
    EXPECT_EQ(ids_of(plans[0]->remaining_ops), c.remaining);
    EXPECT_EQ(plans[0]->completed_count, c.completed);
    EXPECT_EQ(plans[0]->total_count, c.total);
    // Still there at the next start: a pending plan is kept until resumed or discarded.
    EXPECT_EQ(load_pending_plans().size(), 1u);
    // Removing the kept log leaves the folder empty for the next case, which the single-plan
    // assertion relies on.
    fs::remove(log_file(c.name));
  }
}

TEST_F(PlanLogTest, ScanKeepsTheWholeOperationRecords) {
  ExecutionOp copy;
  copy.id = "b";
  copy.type = ExecutionOpType::copy;
  copy.source = "/s";
  copy.dest = "/t";
  copy.exclude_paths = std::vector<std::string>{"x"};
  write_file(log_file("p"), line(PlanStart{{mkdir_op("a"), copy}}) + line(OpDone{"a"}));
  auto plans = load_pending_plans();
  ASSERT_EQ(plans.size(), 1u);
  // The pending plan object lists its keys in alphabetical order, and each remaining op keeps all
  // its fields, exclude paths included.
  EXPECT_EQ(json::write(pending_plan_to_value(*plans[0])),
            R"({"completedCount":1,"planId":"p","remainingOps":[)"
            R"({"id":"b","type":"copy","source":"/s","dest":"/t","excludePaths":["x"],"content":null}],)"
            R"("totalCount":2})");
}

TEST_F(PlanLogTest, ScanLooksOnlyAtJsonlFiles) {
  const std::string partial = line(PlanStart{mkdir_ops({"a"})});
  // None of these is a name ending in .jsonl with a stem before it. x.JSONL shows the match is
  // case-sensitive; neither a bare .jsonl nor a name followed by .bak or .new counts.
  const char* others[] = {"notes.txt", "plan.jsonl.bak", "x.JSONL", ".jsonl", "jsonl", ".p.jsonl.new"};
  for (const char* name : others) write_file(plans() / name, partial);
  write_file(log_file("ok"), partial);
  auto plans_found = load_pending_plans();
  ASSERT_EQ(plans_found.size(), 1u);
  EXPECT_EQ(plans_found[0]->plan_id, "ok");
  // Left alone, even though an empty or finished one would have been removed.
  for (const char* name : others) write_file(plans() / name, "");
  load_pending_plans();
  for (const char* name : others) EXPECT_TRUE(fs::exists(plans() / name)) << name;
}

TEST_F(PlanLogTest, ScanKeepsTheStemOfDottedNames) {
  write_file(plans() / "a.b.jsonl", line(PlanStart{mkdir_ops({"a"})}));
  auto found = load_pending_plans();
  ASSERT_EQ(found.size(), 1u);
  // Only the last extension is stripped, so the id keeps its inner dot.
  EXPECT_EQ(found[0]->plan_id, "a.b");
}

TEST_F(PlanLogTest, ScanFollowsTheDirectoryOrder) {
  for (const char* id : {"m", "c", "x", "a", "q", "f"}) write_file(log_file(id), line(PlanStart{mkdir_ops({"o"})}));
  std::vector<std::string> listed;
  // The expected order is the directory's own readdir order, not a sorted one; the six ids are
  // written out of alphabetical order so that any sorting would show.
  DIR* d = ::opendir(plans().c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    fs::path name(e->d_name);
    if (name.extension() == ".jsonl") listed.push_back(name.stem().string());
  }
  ::closedir(d);
  std::vector<std::string> found;
  for (const auto& p : load_pending_plans()) found.push_back(p->plan_id);
  EXPECT_EQ(found, listed);
}

TEST_F(PlanLogTest, NoPlansFolderMeansNoPendingPlans) {
  fs::remove_all(plans());
  EXPECT_TRUE(load_pending_plans().empty());
  // The scan does not create the missing folder.
  EXPECT_FALSE(fs::exists(plans()));
}

TEST_F(PlanLogTest, ScanKeepsLogsItCannotReadNow) {
  // None of these may cost the user the plan: they are skipped this time and kept.
  fs::create_directory(log_file("dir"));
  write_file(log_file("dir") / "inner", "x");
  ASSERT_EQ(::mkfifo(log_file("fifo").c_str(), 0600), 0);
  write_file(tmp_.path() / "target", line(PlanStart{mkdir_ops({"a"})}));
  // A directory, a FIFO and a symlink all carry .jsonl names. The symlink's target by itself would
  // be a pending plan, yet the link is not listed.
  fs::create_symlink(tmp_.path() / "target", log_file("link"));
  write_file(log_file("ok"), line(PlanStart{mkdir_ops({"a"})}));

  auto found = load_pending_plans();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->plan_id, "ok");
  EXPECT_TRUE(fs::is_directory(log_file("dir")));
  EXPECT_TRUE(fs::is_fifo(log_file("fifo")));
  EXPECT_TRUE(fs::is_symlink(log_file("link")));
}

TEST_F(PlanLogTest, ScanKeepsAnUnreadableFileForTheNextStart) {
  // Root bypasses permission bits, so the file would stay readable and the test would prove
  // nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits don't stop root";
  write_file(log_file("p"), line(PlanStart{mkdir_ops({"a"})}));
  fs::permissions(log_file("p"), fs::perms::none);
  // A file that can't be read now is neither listed nor removed; once the owner bits return, the
  // next scan lists it.
  EXPECT_TRUE(load_pending_plans().empty());
  EXPECT_TRUE(fs::exists(log_file("p")));
  fs::permissions(log_file("p"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(load_pending_plans().size(), 1u);
}

TEST_F(PlanLogTest, ScanSkipsALogThatARunningPlanHolds) {
  // A plan running in another process: its log is locked through its own open file description.
  auto running = PlanLog::open_new("running");
  ASSERT_TRUE(running.has_handle());
  ASSERT_TRUE(running.append(PlanStart{mkdir_ops({"a", "b"})}));
  ASSERT_TRUE(running.append(OpStart{"a"}));
  // Even a log that looks finished must not be removed while it is held.
  write_file(log_file("held-done"), line(PlanStart{mkdir_ops({"a"})}) + line(PlanDone{}));
  int other = ::open(log_file("held-done").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // flock locks belong to an open file description, so this separate open in the same process
  // conflicts with the scanner just as another process's lock would.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

  EXPECT_TRUE(load_pending_plans().empty());
  EXPECT_TRUE(fs::exists(log_file("running")));
  EXPECT_TRUE(fs::exists(log_file("held-done")));

  // Once the holders are gone (a crash closes them), the same logs are read as usual.
  ::close(other);
  // Replacing running with an empty PlanLog drops its handle and lock without finish, as a crash
  // would, so the log file stays.
  running = PlanLog();
  auto found = load_pending_plans();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->plan_id, "running");
  EXPECT_EQ(ids_of(found[0]->remaining_ops), (std::vector<std::string>{"a", "b"}));
  // With its lock released, the finished log is read as done and removed.
  EXPECT_FALSE(fs::exists(log_file("held-done")));
}

// ---- Writing ------------------------------------------------------------------------------------------

TEST_F(PlanLogTest, ANewLogRecordsThePlanAndIsRemovedWhenItEnds) {
  auto log = PlanLog::open_new("p1");
  ASSERT_TRUE(log.has_handle());
  EXPECT_EQ(log.plan_id(), "p1");
  EXPECT_EQ(log.path(), log_file("p1"));
  const auto ops = mkdir_ops({"a", "b"});
  EXPECT_TRUE(log.append(PlanStart{ops}));
  EXPECT_TRUE(log.append(OpStart{"a"}));
  EXPECT_TRUE(log.append(OpDone{"a"}));
  EXPECT_TRUE(log.append(OpStart{"b"}));
  EXPECT_TRUE(log.append(OpFailed{"b", "boom"}));
  // The file holds exactly the serialized records, one per line, in the order they were appended.
  EXPECT_EQ(read_file(log_file("p1")), line(PlanStart{ops}) + line(OpStart{"a"}) + line(OpDone{"a"}) +
                                           line(OpStart{"b"}) + line(OpFailed{"b", "boom"}));
  // finish closes the handle and removes the log, so an ended plan leaves nothing to resume.
  log.finish();
  EXPECT_FALSE(log.has_handle());
  // Nothing left behind: neither the log nor the name it was made under.
  EXPECT_TRUE(fs::is_empty(plans()));
}

TEST_F(PlanLogTest, ALogDroppedWithoutFinishStaysForTheNextStart) {
  {
    auto log = PlanLog::open_new("p");
    log.append(PlanStart{mkdir_ops({"a"})});
    auto moved = std::move(log);
    EXPECT_FALSE(log.has_handle());
    EXPECT_TRUE(moved.has_handle());
    log.finish();  // the moved-from log owns nothing and removes nothing
    EXPECT_TRUE(fs::exists(log_file("p")));
  }
  // Neither dropping the moved-to log at scope end nor the finish on the moved-from one removed
  // the file, so the next scan lists it.
  EXPECT_EQ(load_pending_plans().size(), 1u);
}

TEST_F(PlanLogTest, PlansFolderAndLogsAreForTheOwnerOnly) {
  fs::remove_all(tmp_.path() / "corvane");
  // umask 0 lets through every bit the code asks for, so the expected modes show its own choice;
  // the missing corvane and plans folders are created on the way.
  mode_t old = ::umask(0);
  auto log = PlanLog::open_new("p");
  ::umask(old);
  ASSERT_TRUE(log.has_handle());
  EXPECT_EQ(mode_of(plans()), 0700u);
  EXPECT_EQ(mode_of(tmp_.path() / "corvane"), 0700u);
  EXPECT_EQ(mode_of(log_file("p")), 0600u);
}

TEST_F(PlanLogTest, AnOpenPlansFolderIsTightened) {
  fs::permissions(plans(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  mode_t old = ::umask(0277);  // would leave the owner without write access
  auto log = PlanLog::open_new("p");
  ::umask(old);
  ASSERT_TRUE(log.has_handle());
  // The existing 0755 folder is tightened to 0700, and the log still gets 0600 where umask 0277
  // alone would have left 0400.
  EXPECT_EQ(mode_of(plans()), 0700u);
  EXPECT_EQ(mode_of(log_file("p")), 0600u);
}

TEST_F(PlanLogTest, WithoutAPlansFolderTheLogHasNoHandleAndAcceptsRecords) {
  // A file where the folder should be: it can't be created.
  fs::remove_all(plans());
  write_file(plans(), "in the way");
  auto log = PlanLog::open_new("p");
  EXPECT_FALSE(log.has_handle());
  EXPECT_TRUE(log.append(OpStart{"a"}));  // the plan runs without a log
  log.finish();
  // finish removes nothing: the file standing where the folder belongs keeps its contents.
  EXPECT_EQ(read_file(plans()), "in the way");
}

TEST_F(PlanLogTest, AppendReportsAFailedWrite) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // This constructor takes an already open descriptor. Writes to /dev/full fail with ENOSPC, so
  // every append returns false whatever the record.
  PlanLog on_full("p", std::nullopt, full);
  EXPECT_FALSE(on_full.append(OpDone{"a"}));
  EXPECT_FALSE(on_full.append(PlanStart{mkdir_ops({"a"})}));

  write_file(log_file("ro"), "");
  int read_only = ::open(log_file("ro").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  PlanLog on_read_only("ro", log_file("ro"), read_only);
  // A descriptor opened read-only refuses writes, so append reports failure and the file stays
  // empty.
  EXPECT_FALSE(on_read_only.append(OpDone{"a"}));
  EXPECT_EQ(read_file(log_file("ro")), "");
}

// ---- Resuming -----------------------------------------------------------------------------------------

TEST_F(PlanLogTest, ResumeStartsNewRecordsOnALineOfTheirOwn) {
  const std::string start = line(PlanStart{mkdir_ops({"a", "b", "c"})});
  const std::string torn = R"({"event":"opDone","op_id":"a)";
  struct Case {
    const char* name;
    std::string before;
    std::string after;  // the file once "opDone" b was appended
  };
  // A log that doesn't end in a newline, like one with a torn last record, gets one before the
  // next record so that record sits on its own line. A whole or empty file gets none.
  const Case cases[] = {
      {"torn", start + torn, start + torn + "\n" + line(OpDone{"b"})},
      {"whole", start, start + line(OpDone{"b"})},
      {"empty", "", line(OpDone{"b"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(log_file(c.name), c.before);
    auto log = PlanLog::open_existing(c.name);
    ASSERT_TRUE(log.has_handle());
    EXPECT_TRUE(log.append(OpDone{"b"}));
    EXPECT_EQ(read_file(log_file(c.name)), c.after);
  }
}

TEST_F(PlanLogTest, ResumeNeverCreatesALog) {
  // open_existing only opens. A missing log gives no handle and isn't counted as held elsewhere,
  // and append still returns true so the plan runs on.
  auto log = PlanLog::open_existing("missing");
  EXPECT_FALSE(log.has_handle());
  EXPECT_FALSE(log.held_elsewhere());
  EXPECT_TRUE(log.append(OpStart{"a"}));
  log.finish();
  EXPECT_FALSE(fs::exists(log_file("missing")));
}

TEST_F(PlanLogTest, ResumeOfALogHeldElsewhereGetsNoHandleAndLeavesTheFile) {
  auto running = PlanLog::open_new("p");
  ASSERT_TRUE(running.append(PlanStart{mkdir_ops({"a"})}));
  // The running log holds the lock, so a second open reports held_elsewhere and gets no handle;
  // its finish must not remove the running plan's file.
  auto second = PlanLog::open_existing("p");
  EXPECT_FALSE(second.has_handle());
  EXPECT_TRUE(second.held_elsewhere());
  second.finish();
  EXPECT_EQ(read_file(log_file("p")), line(PlanStart{mkdir_ops({"a"})}));
}

TEST_F(PlanLogTest, AResumedPlanInterruptedAgainKeepsWhatBothRunsCompleted) {
  const auto ops = mkdir_ops({"a", "b", "c", "d"});
  write_file(log_file("p"),
             line(PlanStart{ops}) + line(OpStart{"a"}) + line(OpDone{"a"}) + line(OpStart{"b"}) + R"({"event":"op)");
  auto first = load_pending_plans();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(ids_of(first[0]->remaining_ops), (std::vector<std::string>{"b", "c", "d"}));
  {
    auto log = PlanLog::open_existing("p");
    ASSERT_TRUE(log.has_handle());
    EXPECT_TRUE(log.append(OpStart{"b"}));
    EXPECT_TRUE(log.append(OpDone{"b"}));
    EXPECT_TRUE(log.append(OpStart{"c"}));
  }  // the second crash
  // The second run's records follow the torn line, so b is now done and c, only started, still
  // remains: 2 of 4 done.
  auto second = load_pending_plans();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(ids_of(second[0]->remaining_ops), (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(second[0]->completed_count, 2u);
  EXPECT_EQ(second[0]->total_count, 4u);
  // The first line is still the whole plan: a resume writes no "planStart" of its own.
  EXPECT_EQ(read_file(log_file("p")).find(line(PlanStart{ops})), 0u);

  auto log = PlanLog::open_existing("p");
  EXPECT_TRUE(log.append(OpDone{"c"}));
  EXPECT_TRUE(log.append(OpDone{"d"}));
  // Once every op is done, finish removes the log and no plan is pending.
  log.finish();
  EXPECT_FALSE(fs::exists(log_file("p")));
  EXPECT_TRUE(load_pending_plans().empty());
}

// ---- Methods ------------------------------------------------------------------------------------------

std::shared_ptr<AppState> state_with(std::vector<std::shared_ptr<PendingPlan>> plans) {
  auto init = testing::test_state_init();
  init.pending_plans = std::move(plans);
  return testing::make_test_state(std::move(init));
}

TEST_F(PlanLogTest, PendingListsThePlansFoundAtStartUp) {
  // With no pending plans the answer still carries an empty plans array.
  EXPECT_EQ(json::write(plan_pending(*state_with({}))), R"({"plans":[]})");
  write_file(log_file("p"), line(PlanStart{mkdir_ops({"a", "b"})}) + line(OpDone{"a"}));
  auto state = state_with(load_pending_plans());
  EXPECT_EQ(json::write(plan_pending(*state)),
            R"({"plans":[{"completedCount":1,"planId":"p","remainingOps":[)"
            R"({"id":"b","type":"mkdir","source":null,"dest":"/d/b","excludePaths":null,"content":null}],)"
            R"("totalCount":2}]})");
}

TEST_F(PlanLogTest, APlanIsTakenForResumeOnlyOnce) {
  for (const char* id : {"p", "q"}) write_file(log_file(id), line(PlanStart{mkdir_ops({"a"})}));
  auto state = state_with(load_pending_plans());
  // Takes that fail leave the list unchanged. Only the exact id p removes its plan, and a second
  // take of it finds nothing.
  EXPECT_FALSE(take_pending_plan(*state, "P").has_value());  // ids match exactly
  EXPECT_FALSE(take_pending_plan(*state, "").has_value());
  auto taken = take_pending_plan(*state, "p");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ((*taken)->plan_id, "p");
  EXPECT_EQ(ids_of((*taken)->remaining_ops), (std::vector<std::string>{"a"}));
  EXPECT_FALSE(take_pending_plan(*state, "p").has_value());
  // Taking it leaves its log in place for the resumed run.
  EXPECT_TRUE(fs::exists(log_file("p")));
  ASSERT_EQ(state->pending_plans.lock()->size(), 1u);
  EXPECT_EQ(state->pending_plans.lock()->front()->plan_id, "q");
}

TEST_F(PlanLogTest, DiscardDropsThePlanAndItsLog) {
  for (const char* id : {"p", "q"}) write_file(log_file(id), line(PlanStart{mkdir_ops({"a"})}));
  auto state = state_with(load_pending_plans());
  // Discard removes both the list entry and the file; the other plan q keeps both.
  plan_discard(*state, "p");
  EXPECT_FALSE(fs::exists(log_file("p")));
  EXPECT_TRUE(fs::exists(log_file("q")));
  ASSERT_EQ(state->pending_plans.lock()->size(), 1u);
  EXPECT_FALSE(take_pending_plan(*state, "p").has_value());
  plan_discard(*state, "p");  // again: no error
  plan_discard(*state, "never");
  EXPECT_EQ(state->pending_plans.lock()->size(), 1u);
}

TEST_F(PlanLogTest, DiscardRemovesTheLogOfAPlanThatIsNotPending) {
  auto state = state_with({});
  write_file(log_file("old"), line(PlanStart{mkdir_ops({"a"})}));
  // The log is removed by name even when no pending plan lists it.
  plan_discard(*state, "old");
  EXPECT_FALSE(fs::exists(log_file("old")));
  // Also the log of a plan running after a resume.
  auto running = PlanLog::open_new("running");
  ASSERT_TRUE(running.has_handle());
  plan_discard(*state, "running");
  EXPECT_FALSE(fs::exists(log_file("running")));
  // The running plan's open descriptor still accepts writes after its name is removed, so its
  // appends keep succeeding.
  EXPECT_TRUE(running.append(OpDone{"a"}));
  running.finish();
}

TEST_F(PlanLogTest, DiscardTouchesNoFileOutsideThePlansFolder) {
  auto state = state_with({});
  fs::create_directories(plans() / "a");
  // Each bait is where an unchecked id would land: ../x.jsonl one level up, a/b.jsonl in a
  // subfolder, ..jsonl for ".", ...jsonl for "..", .jsonl for the empty id, and n for an id cut at
  // its NUL.
  const std::vector<fs::path> bait = {tmp_.path() / "corvane" / "x.jsonl",
                                      plans() / "a" / "b.jsonl",
                                      plans() / "a\\b.jsonl",
                                      plans() / "..jsonl",  // what "." would name
                                      plans() / "...jsonl",
                                      plans() / ".jsonl",
                                      plans() / "n"};
  for (const auto& p : bait) write_file(p, "x");
  for (const std::string& id : std::vector<std::string>{"../x", "a/b", "a\\b", ".", "..", "", std::string("n\0x", 3)}) {
    SCOPED_TRACE(id);
    plan_discard(*state, id);
  }
  // Every bait survives, so discard left alone every path those ids could reach.
  for (const auto& p : bait) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace plan_log_test
}  // namespace corvane
