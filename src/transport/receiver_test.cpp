// The client against the development receiver, run as its real program.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "transport/transport.h"

extern char** environ;

namespace qv::transport {
namespace {

using ::testing::StartsWith;

// The receiver program on an ephemeral loopback port, stopped with SIGTERM at the end.
class ReceiverProcess {
 public:
  ReceiverProcess(const std::string& token, const std::string& db) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string program = std::string(QV_BINARY_DIR) + "/tools/receiver/quorvane-receiver";
    std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--token", token,
                                     "--db",  db};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~ReceiverProcess() {
    if (pid_ > 0 && exitStatus() < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // The first line the program prints, waiting at most 10 s; "" on failure.
  std::string firstLine() {
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0 || ::read(out_, &c, 1) != 1) return "";
      line += c;
    }
    line.pop_back();
    return line;
  }

  // Sends SIGTERM and returns the exit status, -1 when it did not exit normally.
  int terminate() {
    ::kill(pid_, SIGTERM);
    return exitStatus();
  }

 private:
  int exitStatus() {
    if (reaped_) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

std::vector<std::string> column(const std::string& db, const std::string& sql) {
  std::vector<std::string> values;
  sqlite3* conn = nullptr;
  sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      values.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return values;
}

std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

protocol::Sample sampleAt(int i) {
  protocol::Sample sample;
  sample.TS = timefmt::SysTime(std::chrono::seconds(1700000000 + i));
  sample.CPU = 100 + i;
  sample.MemTotal = 1 << 30;
  return sample;
}

TEST(ReceiverTest, EnrolThenPushWithTheCredentialAndRefuseOthers) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qv-receiver-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "receiver.db").string();
  protocol::EnrolResponse enrolled;
  {
    ReceiverProcess receiver("join-42", db);
    const std::string line = receiver.firstLine();
    ASSERT_THAT(line, StartsWith("listening on 127.0.0.1:"));
    const std::string url = "http://" + line.substr(std::string("listening on ").size());
    Client client(url);

    Status s = client.enrol(Context(), {"wrong", "web1", "1.0", {}}, enrolled);
    ASSERT_FALSE(s);
    EXPECT_TRUE(isRefused(s.error()));

    s = client.enrol(Context(), {"join-42", "Web1", "1.0", {{"os", R"("debian")"}}}, enrolled);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(enrolled.Host, "web1");
    ASSERT_GE(enrolled.Credential.size(), 32u);

    protocol::Push push;
    push.Version = "1.0";
    push.Interval = 1;
    for (int i = 0; i < 3; ++i) push.Samples.push_back(sampleAt(i));
    push.Info = {{"cpu", R"("x86")"}};
    const std::string body = protocol::encode(push);
    PushAnswer pushed = client.push(Context(), enrolled.Credential, body);
    ASSERT_TRUE(pushed.reply) << pushed.reply.error().message();
    EXPECT_EQ(pushed.reply->Stored, 3);
    EXPECT_EQ(pushed.reply->Dropped, 0);

    for (const std::string& wrong : {std::string("not-the-credential"), std::string()}) {
      SCOPED_TRACE("credential \"" + wrong + "\"");
      pushed = client.push(Context(), wrong, body);
      ASSERT_FALSE(pushed.reply);
      EXPECT_TRUE(isRefused(pushed.reply.error()));
      s = client.inventory(Context(), wrong, "{}");
      ASSERT_FALSE(s);
      EXPECT_TRUE(isRefused(s.error()));
    }
    s = client.inventory(Context(), enrolled.Credential, R"({"clients":[]})");
    ASSERT_TRUE(s) << s.error().message();

    // Told to fail, it answers with that status and keeps nothing.
    httplib::Client control(url);
    auto changed = control.Post("/_control", R"({"status":503,"body":"{\"error\":\"busy\"}"})",
                                "application/json");
    ASSERT_TRUE(changed);
    ASSERT_EQ(changed->status, 200);
    pushed = client.push(Context(), enrolled.Credential, body);
    ASSERT_FALSE(pushed.reply);
    EXPECT_EQ(pushed.reply.error().message(), "/agent/v1/push: busy (HTTP 503)");

    EXPECT_EQ(receiver.terminate(), 0);
  }

  EXPECT_EQ(column(db, "SELECT ts FROM samples ORDER BY id"),
            (std::vector<std::string>{"2023-11-14T22:13:20Z", "2023-11-14T22:13:21Z",
                                      "2023-11-14T22:13:22Z"}));
  EXPECT_EQ(column(db, "SELECT json FROM samples ORDER BY id"),
            (std::vector<std::string>{protocol::encodeSample(sampleAt(0)),
                                      protocol::encodeSample(sampleAt(1)),
                                      protocol::encodeSample(sampleAt(2))}));
  EXPECT_EQ(column(db, "SELECT samples || ' ' || has_info FROM pushes"),
            std::vector<std::string>{"3 1"});
  EXPECT_EQ(column(db, "SELECT json FROM infos ORDER BY id"),
            (std::vector<std::string>{R"({"os":"debian"})", R"({"cpu":"x86"})"}));
  EXPECT_EQ(column(db, "SELECT json FROM inventories"),
            std::vector<std::string>{R"({"clients":[]})"});
  // Only a hash of the credential is kept, nowhere the credential itself.
  EXPECT_EQ(column(db, "SELECT credential_sha256 FROM hosts"),
            std::vector<std::string>{sha256Hex(enrolled.Credential)});
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(file.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find(enrolled.Credential), std::string::npos) << file.path();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::transport
