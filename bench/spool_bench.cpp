// The state database's hot paths against a floor: the same SQL statements on a raw
// sqlite3 connection with the same settings, prepared once, without the handle's locking
// and bookkeeping. Each pair runs on fresh files in the same run; the ratios are printed
// at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "recorder.h"
#include "spool/spool.h"

namespace {

namespace fs = std::filesystem;
using qv::spool::Spool;

// One tebibyte (2^40 bytes). It is passed to Spool::open as the cap, and Raw::add checks its own
// file size against the same number.
constexpr int64_t kNoCap = int64_t{1} << 40;  // large enough that no benchmark trims
constexpr int kBatchRows = 1000;

// Built once on the first call and shared by every benchmark, so later calls cost no allocation.
// The payload is exactly 5 * 1024 = 5120 bytes: the JSON prefix takes 60, the tail appended below
// takes 3, and 5057 filler characters make up the rest. If the tail changes length, the 3 must
// change with it.
const std::string& samplePayload() {
  static const std::string payload = [] {
    std::string p = "{\"time\":\"2024-05-01T12:00:00Z\",\"cpu\":125,\"extra\":{\"filler\":\"";
    p.append(5 * 1024 - p.size() - 3, 'x');
    p += "\"}}";
    return p;
  }();
  return payload;
}

// A directory of its own for each benchmark run, removed afterwards.
class Scratch {
 public:
  // mkdtemp replaces the XXXXXX in the buffer it is given, so the pattern must be a writable
  // string, and it is copied to dir_ only after the call.
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "spool_bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. Removing
  // the whole directory also takes the -wal and -shm files that SQLite keeps beside the database.
  // Users declare the Scratch before the store, so that the connection closes before its files go.
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string db() const { return (dir_ / "agent.db").string(); }

 private:
  fs::path dir_;
};

// main does not catch the exception, so a failed step ends the whole run instead of yielding a
// time for work that was not done. The text should name the operation or the SQL.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// The floor: one connection opened and set up like the handle's, statements prepared once.
// With debianDefaults, secure delete is left as Debian's SQLite has it (on), as the handle
// had it before it chose FAST: the reference for the bytes written.
class Raw {
 public:
  // SQLITE_OPEN_URI is needed because fileUri hands over a URI and not a plain path. NOMUTEX drops
  // SQLite's own lock on the connection, so a Raw may be used by one thread at a time only.
  explicit Raw(const std::string& path, bool debianDefaults = false) {
    check(sqlite3_open_v2(
              qv::spool::fileUri(path).c_str(), &db_,
              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
              nullptr) == SQLITE_OK,
          "open");
    // The busy timeout comes first so that the switch to WAL already waits for a lock instead of
    // failing at once. The tables must exist before the statements below are prepared, since
    // preparing resolves table names.
    for (const char* sql :
         {"PRAGMA busy_timeout(5000)", "PRAGMA journal_mode(WAL)", "PRAGMA synchronous(NORMAL)",
          "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS queue (id INTEGER PRIMARY KEY, ts INTEGER NOT NULL, data "
          "TEXT NOT NULL);"}) {
      check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
    }
    // ON overwrites deleted content with zeros even where that means writing more pages; FAST does
    // so only where it adds no I/O. Rows of 5 KB spill onto overflow pages at SQLite's usual 4 KiB
    // page size, so the choice shows in the bytes an acknowledgement writes.
    const char* secureDelete =
        debianDefaults ? "PRAGMA secure_delete(ON)" : "PRAGMA secure_delete(FAST)";
    check(sqlite3_exec(db_, secureDelete, nullptr, nullptr, nullptr) == SQLITE_OK, secureDelete);
    insert_ = prepare("INSERT INTO queue (ts, data) VALUES (?,?)");
    upsert_ = prepare(
        "INSERT INTO kv (key, value) VALUES (?,?) ON CONFLICT (key) DO UPDATE SET value = "
        "excluded.value");
    pageCount_ = prepare("PRAGMA page_count");
    freelist_ = prepare("PRAGMA freelist_count");
    pageSize_ = prepare("PRAGMA page_size");
    select_ = prepare("SELECT id, data FROM queue ORDER BY id LIMIT ?");
    delete_ = prepare("DELETE FROM queue WHERE id = ?");
    begin_ = prepare("BEGIN IMMEDIATE");
    commit_ = prepare("COMMIT");
  }
  // Each statement is finalized before the close: sqlite3_close refuses with SQLITE_BUSY, and
  // leaves the connection open, while prepared statements remain. A statement added to the class
  // must be added to this list too.
  ~Raw() {
    for (sqlite3_stmt* s :
         {insert_, pageCount_, freelist_, pageSize_, select_, delete_, begin_, commit_, upsert_}) {
      sqlite3_finalize(s);
    }
    sqlite3_close(db_);
  }

  // The insert and the size check of an add that stays under the cap.
  void add(int64_t ts, const std::string& data) {
    // No transaction is open here, so the insert commits by itself when the step completes.
    sqlite3_bind_int64(insert_, 1, ts);
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so data must stay
    // unchanged until the step is done. Clearing the bindings afterwards drops that pointer.
    sqlite3_bind_blob64(insert_, 2, data.data(), data.size(), SQLITE_STATIC);
    check(sqlite3_step(insert_) == SQLITE_DONE, "insert");
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    // Pages on the freelist belong to the file but hold no rows, so they are taken off. With 300
    // pages, 20 of them free, and 4096 bytes a page, used is 280 * 4096 = 1,146,880.
    int64_t used = (scalar(pageCount_) - scalar(freelist_)) * scalar(pageSize_);
    check(used <= kNoCap, "cap");
  }

  // Reads up to n of the oldest rows by id and leaves them in the queue; ack removes them. Both
  // vectors are emptied first but keep their capacity, so repeated calls reuse it.
  void batch(int n, std::vector<int64_t>& ids, std::vector<std::string>& payloads) {
    ids.clear();
    payloads.clear();
    sqlite3_bind_int(select_, 1, n);
    while (sqlite3_step(select_) == SQLITE_ROW) {
      ids.push_back(sqlite3_column_int64(select_, 0));
      // The blob pointer is valid only until the next step or reset, hence the copy into payloads.
      // The blob is fetched before its size, the order SQLite advises, so that no conversion can
      // come between the two.
      const void* p = sqlite3_column_blob(select_, 1);
      payloads.emplace_back(static_cast<const char*>(p), sqlite3_column_bytes(select_, 1));
    }
    // The reset ends the read transaction; left open, it would pin an old snapshot and hold back
    // WAL checkpoints.
    sqlite3_reset(select_);
  }

  // All deletes share one transaction, so 1000 ids cost one commit instead of 1000. BEGIN
  // IMMEDIATE takes the write lock up front, so waiting for another writer happens there and not
  // midway through the deletes.
  void ack(const std::vector<int64_t>& ids) {
    step(begin_);
    for (int64_t id : ids) {
      sqlite3_bind_int64(delete_, 1, id);
      step(delete_);
    }
    step(commit_);
  }

  // "last_push" stored on its own, as the service did after each acknowledgement.
  void setLastPush(const std::string& value) {
    // Both values are bound anew on each call, so the static pointers left from the previous call
    // are not read again. Run outside a transaction, the upsert is a commit of its own.
    sqlite3_bind_text(upsert_, 1, "last_push", -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert_, 2, value.c_str(), -1, SQLITE_STATIC);
    step(upsert_);
  }

 private:
  // PERSISTENT tells SQLite that the statement will be kept and reused for long. The SQL itself
  // serves as the error text.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) == SQLITE_OK,
          sql);
    return s;
  }
  // For statements that return no rows: a SQLITE_ROW result would fail the check. The reset makes
  // the statement ready for its next use and keeps its bindings.
  void step(sqlite3_stmt* s) {
    check(sqlite3_step(s) == SQLITE_DONE, "step");
    sqlite3_reset(s);
  }
  // Reads the first column of the first row, or 0 when there is no row.
  int64_t scalar(sqlite3_stmt* s) {
    int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_reset(s);
    return v;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt *insert_, *pageCount_, *freelist_, *pageSize_, *select_, *delete_, *begin_, *commit_,
      *upsert_;
};

std::unique_ptr<Spool> openSpool(const std::string& path) {
  auto r = Spool::open(path, kNoCap);
  check(r.has_value(), "Spool::open");
  return std::move(*r);
}

void BM_AddFloor(benchmark::State& state) {
  Scratch scratch;
  Raw raw(scratch.db());
  int64_t ts = 0;
  for (auto _ : state) raw.add(++ts, samplePayload());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(samplePayload().size()));
}

void BM_AddSpool(benchmark::State& state) {
  Scratch scratch;
  auto sp = openSpool(scratch.db());
  int64_t ts = 0;
  for (auto _ : state) check(static_cast<bool>(sp->add(++ts, samplePayload())), "add");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(samplePayload().size()));
}

// Timestamps start again from 0 at each fill. That does no harm, because batch orders by id and
// not by ts.
void fill(Raw& raw, int rows) {
  for (int i = 0; i < rows; ++i) raw.add(i, samplePayload());
}
void fill(Spool& sp, int rows) {
  for (int i = 0; i < rows; ++i) check(static_cast<bool>(sp.add(i, samplePayload())), "add");
}

void BM_BatchFloor(benchmark::State& state) {
  Scratch scratch;
  Raw raw(scratch.db());
  fill(raw, kBatchRows);
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  // Nothing is deleted, so each iteration reads the same 1000 rows.
  for (auto _ : state) raw.batch(kBatchRows, ids, payloads);
  check(ids.size() == kBatchRows, "rows");
}

void BM_BatchSpool(benchmark::State& state) {
  Scratch scratch;
  auto sp = openSpool(scratch.db());
  fill(*sp, kBatchRows);
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  for (auto _ : state) check(static_cast<bool>(sp->batch(kBatchRows, ids, payloads)), "batch");
  check(ids.size() == kBatchRows, "rows");
}

void BM_AckFloor(benchmark::State& state) {
  Scratch scratch;
  Raw raw(scratch.db());
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  for (auto _ : state) {
    // The acknowledgement empties the queue, so each iteration needs 1000 new rows. Inserting and
    // reading them is kept out of the timing, which covers the deletes and their commit alone.
    state.PauseTiming();
    fill(raw, kBatchRows);
    raw.batch(kBatchRows, ids, payloads);
    state.ResumeTiming();
    raw.ack(ids);
  }
}

void BM_AckSpool(benchmark::State& state) {
  Scratch scratch;
  auto sp = openSpool(scratch.db());
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  for (auto _ : state) {
    state.PauseTiming();
    fill(*sp, kBatchRows);
    check(static_cast<bool>(sp->batch(kBatchRows, ids, payloads)), "batch");
    state.ResumeTiming();
    check(static_cast<bool>(sp->ack(ids)), "ack");
  }
  // An empty queue at the end shows that the acknowledgements removed all the rows added, and that
  // the time was not won by skipping some.
  check(sp->len() == 0, "len");
}

// What the delivery loop does with a full queue: read 1000 rows, then delete them.
void BM_BatchAckSpool(benchmark::State& state) {
  Scratch scratch;
  auto sp = openSpool(scratch.db());
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  for (auto _ : state) {
    state.PauseTiming();
    fill(*sp, kBatchRows);
    state.ResumeTiming();
    check(static_cast<bool>(sp->batch(kBatchRows, ids, payloads)), "batch");
    check(static_cast<bool>(sp->ack(ids)), "ack");
  }
}

BENCHMARK(BM_AddFloor)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddSpool)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BatchFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchSpool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AckFloor)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AckSpool)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchAckSpool)->Iterations(40)->Unit(benchmark::kMillisecond);

// Bytes this process has had written to disk so far: write_bytes of /proc/self/io, the
// page-cache pages it dirtied (WAL appends and checkpoints alike).
int64_t writtenBytes() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  check(f != nullptr, "/proc/self/io");
  char key[64];
  long long value = 0;
  int64_t out = -1;
  while (std::fscanf(f, "%63s %lld", key, &value) == 2) {
    // The whole key is compared, so the cancelled_write_bytes line does not match. If the key is
    // absent, out stays -1 and the check below fails.
    if (std::string(key) == "write_bytes:") out = value;
  }
  std::fclose(f);
  check(out >= 0, "write_bytes");
  return out;
}

// What one way of keeping the queue writes to disk: per acknowledgement of 1000 rows, and per
// sample when the service runs normally (each second: add one sample, read the batch,
// acknowledge it, store "last_push").
struct Written {
  double perAck1000 = 0;
  double perSample = 0;
};

// Store needs add, batch, ack and pushed; one template drives both stores through an identical
// sequence. The first phase leaves the queue empty, so in the second each batch finds just the
// sample added before it.
template <typename Store>
Written measureWrites(Store& store) {
  constexpr int kAcks = 10;
  constexpr int kSeconds = 3000;
  std::vector<int64_t> ids;
  std::vector<std::string> payloads;
  Written w;
  for (int i = 0; i < kAcks; ++i) {
    for (int r = 0; r < kBatchRows; ++r) store.add(r, samplePayload());
    store.batch(kBatchRows, ids, payloads);
    const int64_t before = writtenBytes();
    store.ack(ids);
    // Only the ack lies between the two readings, and each difference adds a tenth, so the sum is
    // the mean of the ten rounds.
    w.perAck1000 += static_cast<double>(writtenBytes() - before) / kAcks;
  }
  // Measured over all 3000 simulated seconds at once, so that the cost of occasional checkpoints
  // is spread over the samples.
  const int64_t before = writtenBytes();
  for (int i = 0; i < kSeconds; ++i) {
    store.add(i, samplePayload());
    store.batch(kBatchRows, ids, payloads);
    // The value differs each second, so every store really changes the last_push row.
    store.pushed(ids, std::to_string(1700000000 + i));
  }
  w.perSample = static_cast<double>(writtenBytes() - before) / kSeconds;
  return w;
}

// The handle as the service uses it: "last_push" goes with the acknowledgement.
struct SpoolStore {
  Spool& sp;
  void add(int64_t ts, const std::string& d) { check(static_cast<bool>(sp.add(ts, d)), "add"); }
  void batch(int n, std::vector<int64_t>& ids, std::vector<std::string>& p) {
    check(static_cast<bool>(sp.batch(n, ids, p)), "batch");
  }
  void ack(const std::vector<int64_t>& ids) { check(static_cast<bool>(sp.ack(ids)), "ack"); }
  void pushed(const std::vector<int64_t>& ids, const std::string& at) {
    check(static_cast<bool>(sp.ack(ids, at)), "ack");
  }
};

// The statements as the handle issued them before: secure delete as Debian has it, and
// "last_push" in a statement of its own.
struct BeforeStore {
  Raw& raw;
  void add(int64_t ts, const std::string& d) { raw.add(ts, d); }
  void batch(int n, std::vector<int64_t>& ids, std::vector<std::string>& p) {
    raw.batch(n, ids, p);
  }
  void ack(const std::vector<int64_t>& ids) { raw.ack(ids); }
  // Two commits per push, the deletes and then the upsert, where SpoolStore makes a single ack
  // call.
  void pushed(const std::vector<int64_t>& ids, const std::string& at) {
    raw.ack(ids);
    raw.setLastPush(at);
  }
};

// Each store has a scope of its own, so the first is closed and its files removed before the
// second is measured. The byte counter is process-wide, and writes made while closing would
// otherwise count against the other store. A printed factor above 1 means fewer bytes now: 30,000
// before against 10,000 now gives 3.00x.
void reportWrites() {
  Written now, before;
  {
    Scratch scratch;
    auto sp = openSpool(scratch.db());
    SpoolStore store{*sp};
    now = measureWrites(store);
  }
  {
    Scratch scratch;
    Raw raw(scratch.db(), true);
    BeforeStore store{raw};
    before = measureWrites(store);
  }
  std::printf(
      "disk bytes written (5 KB samples): ack of %d rows %.0f (before: %.0f, %.2fx); "
      "per sample at one a second %.0f (before: %.0f, %.2fx)\n",
      kBatchRows, now.perAck1000, before.perAck1000, before.perAck1000 / now.perAck1000,
      now.perSample, before.perSample, before.perSample / now.perSample);
}


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qv::bench::Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  auto& t = rec.times;
  for (const char* op : {"Add", "Batch", "Ack"}) {
    std::string floor = std::string("BM_") + op + "Floor", ours = std::string("BM_") + op + "Spool";
    // A benchmark filter may have left out either half of a pair. Checking with count also matters
    // because operator[] on the map would insert zero times for a missing name.
    if (t.count(floor) && t.count(ours)) {
      std::printf(
          "%-5s spool %9.1f us (cpu %9.1f)  floor %9.1f us (cpu %9.1f)  ratio %.3f (cpu %.3f)\n",
          op, t[ours].real / 1e3, t[ours].cpu / 1e3, t[floor].real / 1e3, t[floor].cpu / 1e3,
          t[ours].real / t[floor].real, t[ours].cpu / t[floor].cpu);
    }
  }
  if (t.count("BM_AddSpool") && t.count("BM_AddFloor")) {
    // The goal is tested on the unrounded ratio: 1.3004 prints as 1.300 and still counts as
    // missed.
    double ratio = t["BM_AddSpool"].real / t["BM_AddFloor"].real;
    std::printf("add: %.3f x the floor (goal within 1.3x: %s)\n", ratio,
                ratio <= 1.3 ? "met" : "missed");
  }
  if (t.count("BM_BatchAckSpool")) {
    // Recorded times are nanoseconds per iteration, and one iteration handles all 1000 rows, so
    // 12,500,000 ns prints as 12.50 ms for the whole batch.
    double ms = t["BM_BatchAckSpool"].real / 1e6;
    std::printf("batch+ack of %d rows: %.2f ms, cpu %.2f ms (goal under 20 ms: %s)\n", kBatchRows,
                ms, t["BM_BatchAckSpool"].cpu / 1e6, ms < 20 ? "met" : "missed");
  }
  // Runs whatever the filter selected, and after the timed benchmarks, so its heavy writing cannot
  // disturb them.
  reportWrites();
  return 0;
}
