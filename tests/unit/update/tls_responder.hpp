#pragma once
// A real TLS peer for the health check: `openssl s_server -HTTP` answering /api/health with a
// fixed response, on a free loopback port.
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/file.hpp"
#include "package_fixture.hpp"

extern char** environ;

namespace zorna::update::test {

inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

inline bool canConnect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

inline pid_t spawnIn(const std::string& dir, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

inline int runIn(const std::string& dir, std::vector<std::string> args) {
    pid_t pid = spawnIn(dir, std::move(args));
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TlsResponder {
public:
    // `response` is the whole HTTP answer, e.g. "HTTP/1.0 200 ok\r\n\r\n{}".
    explicit TlsResponder(const std::string& response) : port_(freePort()) {
        const std::string& d = dir_.path;
        EXPECT_EQ(runIn(d, {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-keyout", "key.pem", "-out",
                            "cert.pem", "-subj", "/CN=test", "-days", "1"}),
                  0);
        EXPECT_TRUE(makeDirs(dir_.file("api"), 0755));
        EXPECT_TRUE(writeFileAtomic(dir_.file("api/health"), response));
        pid_ = spawnIn(d, {"openssl", "s_server", "-quiet", "-accept",
                           "127.0.0.1:" + std::to_string(port_), "-cert", "cert.pem", "-key",
                           "key.pem", "-HTTP"});
        EXPECT_GT(pid_, 0);
        for (int i = 0; i < 500 && !canConnect(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~TlsResponder() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }

private:
    TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

} // namespace zorna::update::test
