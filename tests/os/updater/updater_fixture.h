#pragma once
// Keys and signatures made by the real `minisign` tool, a loopback HTTPS update server with a
// test CA, and a stand-in installer: a shell script that appends its path and arguments to a
// record file, so a test sees exactly whether, how often and how it was started.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/semver.h"
#include "core/base64.h"
#include "https_server.h"
#include "os/shell/plugins/updater.h"
#include "support/files.h"

namespace vedur::test {

namespace fs = std::filesystem;

inline constexpr const char* kUpdEndpointPath = "/api/updates/{{target}}/{{arch}}/{{current_version}}";
inline constexpr const char* kUpdRequestPath = "/api/updates/windows/x86_64/8.18.3";

// Runs a shell command line built from paths of our own temporary folders; answers its status.
inline int upd_shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void upd_write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string upd_b64(const std::string& text) { return core::base64_encode(text); }

// One minisign key pair, made without a password.
struct UpdKeyPair {
  fs::path pub;
  fs::path sec;
  std::string pub_file;  // the public-key file's text
};

// Everything the tests share: two key pairs and the HTTPS servers (a trusted one and one whose
// certificate comes from a CA the updater is not told about).
struct UpdWorld {
  fs::path dir;
  UpdKeyPair a, b;
  vedur_peers::HttpsServer server{vedur_peers::TestPki::shared().server_cert,
                                  vedur_peers::TestPki::shared().server_key};
  vedur_peers::HttpsServer rogue{vedur_peers::TestPki::shared().rogue_cert,
                                 vedur_peers::TestPki::shared().rogue_key};

  UpdWorld() {
    dir = fs::temp_directory_path() / fmt::format("vedur-upd-keys-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    a = make_pair("a");
    b = make_pair("b");
    for (auto* s : {&server, &rogue}) {
      std::string error = s->start();
      if (!error.empty()) throw std::runtime_error(error);
    }
  }
  ~UpdWorld() { fs::remove_all(dir); }

  UpdKeyPair make_pair(const std::string& name) {
    UpdKeyPair k{dir / (name + ".pub"), dir / (name + ".key"), {}};
    int rc = upd_shell(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", k.pub.string(), k.sec.string()));
    if (rc != 0) throw std::runtime_error("minisign -G failed");
    k.pub_file = slurp(k.pub);
    return k;
  }

  // The signature file (its text) of `package` by `key`; `legacy` makes the old "Ed" form.
  std::string sign(const UpdKeyPair& key, const std::string& package, bool legacy = false,
                   const std::string& comment = "timestamp:1 file:vedur-setup") {
    static int n = 0;
    fs::path file = dir / fmt::format("p{}", n++);
    upd_write(file, package);
    fs::path sig = file.string() + ".minisig";
    int rc = upd_shell(fmt::format("minisign -S {} -s '{}' -m '{}' -x '{}' -t '{}' >/dev/null 2>&1",
                                   legacy ? "-l" : "", key.sec.string(), file.string(),
                                   sig.string(), comment));
    if (rc != 0) throw std::runtime_error("minisign -S failed");
    std::string text = slurp(sig);
    fs::remove(file);
    fs::remove(sig);
    return text;
  }

  static UpdWorld& get() {
    static UpdWorld world;
    return world;
  }
};

// A private folder per test: where packages are installed and where the stand-in records.
struct UpdTemp {
  fs::path root;
  fs::path install_root;
  fs::path record;

  UpdTemp() {
    static int n = 0;
    root = fs::temp_directory_path() / fmt::format("vedur-upd-{}-{}", ::getpid(), n++);
    fs::remove_all(root);
    fs::create_directories(root);
    install_root = root / "install";
    record = root / "ran.txt";
  }
  ~UpdTemp() { fs::remove_all(root); }

  // The stand-in installer, `padding` bytes of comment added to make it larger.
  std::string installer(size_t padding = 0) const {
    std::string s = fmt::format("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> '{}'\n", record.string());
    if (padding > 0) s += "# " + std::string(padding, 'x') + "\n";
    return s;
  }

  // Every file left under the install folder.
  std::vector<fs::path> files_left() const {
    std::vector<fs::path> out;
    if (!fs::exists(install_root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(install_root)) {
      if (!e.is_directory()) out.push_back(e.path());
    }
    return out;
  }
};

inline os::shell::plugins::UpdaterConfig upd_config(const std::string& endpoint,
                                                    const std::string& pub_file,
                                                    const fs::path& install_root) {
  os::shell::plugins::UpdaterConfig c;
  c.settings.endpoints = {endpoint};
  c.settings.pubkey = upd_b64(pub_file);
  c.settings.install_mode = "quiet";
  c.current_version = "8.18.3";
  c.is_newer = &context::semver_newer;
  c.ca_file = vedur_peers::TestPki::shared().ca_file;
  c.install_root = install_root.string();
  return c;
}

// Waits for a started installer and answers its exit status.
inline int upd_wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vedur::test
