#include <gtest/gtest.h>

#include <link.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "os/dynlib/dynlib.h"
#include "os/dynlib/fixture.h"
#include "os/encoders/nvenc_api.h"

namespace vedur::test {
namespace {

namespace fs = std::filesystem;
using namespace os::dynlib;

// The path of a shared object this process has loaded whose file name starts with `prefix`.
std::string loaded_object_path(const std::string& prefix) {
  std::string found;
  auto visit = [](dl_phdr_info* info, size_t, void* data) {
    auto* f = static_cast<std::pair<const std::string*, std::string*>*>(data);
    const std::string path = info->dlpi_name ? info->dlpi_name : "";
    if (fs::path(path).filename().string().rfind(*f->first, 0) == 0) {
      *f->second = path;
      return 1;
    }
    return 0;
  };
  std::pair<const std::string*, std::string*> data{&prefix, &found};
  dl_iterate_phdr(visit, &data);
  return found;
}

std::string nvenc_path() { return mapped_library("nvEncodeAPI64.dll").value().path; }

TEST_F(LoaderTest, BuildMapNamesTheStandInRuntimesByAbsolutePath) {
  const auto map = library_map();
  ASSERT_EQ(map.size(), 2u);
  for (const auto& [name, entry] : map) {
    EXPECT_TRUE(fs::path(entry.path).is_absolute()) << name;
    EXPECT_TRUE(fs::is_regular_file(entry.path)) << entry.path;
  }
  EXPECT_EQ(map.at("nvencodeapi64.dll").installed, Installed::WithNvenc);
  EXPECT_EQ(map.at("amfrt64.dll").installed, Installed::WithAmf);
}

TEST_F(LoaderTest, LoadsARuntimeByNameAndFindsItsExports) {
  // Names compare without regard to case, as file names do on the platform.
  Module m = load_library(u"NVENCODEAPI64.DLL");
  ASSERT_NE(m, nullptr) << last_error_text();
  EXPECT_EQ(loaded_modules(), 1u);
  auto get_version = reinterpret_cast<VnvGetMaxSupportedVersionFn>(get_proc_address(m, VNV_GET_MAX_SUPPORTED_VERSION));
  ASSERT_NE(get_version, nullptr);
  uint32_t version = 0;
  EXPECT_EQ(get_version(&version), VNV_SUCCESS);
  EXPECT_EQ(version, (13u << 4) | 0u);
  EXPECT_NE(get_proc_address(m, VNV_CREATE_INSTANCE), nullptr);

  // A second load is the same module with one more reference; the last free unloads it.
  Module again = load_library(u"nvEncodeAPI64.dll");
  EXPECT_EQ(again, m);
  EXPECT_EQ(loaded_modules(), 1u);
  EXPECT_TRUE(free_library(again));
  EXPECT_EQ(loaded_modules(), 1u);
  EXPECT_TRUE(free_library(m));
  EXPECT_EQ(loaded_modules(), 0u);
}

TEST_F(LoaderTest, ConcurrentLoadsShareOneModule) {
  // The first users of a runtime may race to load it (probes on worker threads, a share's
  // thread): each gets the one module, and it stays loaded until the last reference goes.
  constexpr int kThreads = 8;
  std::vector<Module> modules(kThreads, nullptr);
  std::vector<uint32_t> versions(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        modules[i] = load_library(u"nvEncodeAPI64.dll");
        if (!modules[i]) return;
        auto get = reinterpret_cast<VnvGetMaxSupportedVersionFn>(get_proc_address(modules[i], VNV_GET_MAX_SUPPORTED_VERSION));
        if (get) get(&versions[i]);
      });
    }
  }
  EXPECT_EQ(loaded_modules(), 1u);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(modules[i], modules[0]);
    EXPECT_EQ(versions[i], 13u << 4);
  }
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { EXPECT_TRUE(free_library(modules[i])); });
  }
  EXPECT_EQ(loaded_modules(), 0u);
}

TEST_F(LoaderTest, NamesThatResolveToNothingFailAsModuleNotFound) {
  const std::string real = nvenc_path();
  const fs::path dir = fs::temp_directory_path() / ("vedur-dynlib-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path not_a_library = dir / "garbage.so";
  std::ofstream(not_a_library) << "this is no shared object";

  struct Case {
    const char* what;
    std::optional<MapEntry> entry;  // none: the name is not in the map
    uint32_t error;
    const char* text;
  };
  const Case cases[] = {
      {"not in the map", std::nullopt, kErrorModNotFound, "The specified module could not be found. (0x8007007E)"},
      // The real library by a path relative to the working folder: found by a search, so refused.
      {"relative path", MapEntry{(fs::path(".") / fs::relative(real)).string()}, kErrorModNotFound, "The specified module could not be found. (0x8007007E)"},
      {"bare file name", MapEntry{fs::path(real).filename().string()}, kErrorModNotFound, "The specified module could not be found. (0x8007007E)"},
      {"empty path", MapEntry{""}, kErrorModNotFound, "The specified module could not be found. (0x8007007E)"},
      {"missing file", MapEntry{(dir / "gone.so").string()}, kErrorModNotFound, "The specified module could not be found. (0x8007007E)"},
      {"a folder", MapEntry{dir.string()}, kErrorModNotFound, "The specified module could not be found. (0x8007007E)"},
      {"not a library", MapEntry{not_a_library.string()}, kErrorBadExeFormat, "%1 is not a valid Win32 application. (0x800700C1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unmap_library("probe.dll");
    if (c.entry) map_library("probe.dll", *c.entry);
    os::kernel::set_last_error(0);
    EXPECT_EQ(load_library(u"probe.dll"), nullptr);
    EXPECT_EQ(os::kernel::get_last_error(), c.error);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // The relative path really names the library: only the loader's rule refuses it.
  EXPECT_TRUE(fs::is_regular_file(fs::relative(real)));
  fs::remove_all(dir);
}

TEST_F(LoaderTest, OnlyTheLibrarysOwnExportsAreFound) {
  Module m = load_library(u"nvEncodeAPI64.dll");
  ASSERT_NE(m, nullptr) << last_error_text();
  // A name it does not export, and names exported by the libraries it depends on.
  for (const char* name : {"NvEncodeAPIGetCapabilities", "malloc", "memset", "", "nvencodeapicreateinstance"}) {
    SCOPED_TRACE(name);
    os::kernel::set_last_error(0);
    EXPECT_EQ(get_proc_address(m, name), nullptr);
    EXPECT_EQ(os::kernel::get_last_error(), kErrorProcNotFound);
    EXPECT_EQ(last_error_text(), "The specified procedure could not be found. (0x8007007F)");
  }
  EXPECT_TRUE(free_library(m));

  // A library with dependencies: the C++ runtime, which needs the C library. Its own symbol is
  // found; the C library's are not, though dlsym would find them through it.
  const std::string cxx = loaded_object_path("libstdc++.so");
  ASSERT_FALSE(cxx.empty());
  map_library("cxxrt.dll", MapEntry{cxx});
  Module rt = load_library(u"cxxrt.dll");
  ASSERT_NE(rt, nullptr) << last_error_text();
  EXPECT_NE(get_proc_address(rt, "_ZSt9terminatev"), nullptr);
  EXPECT_EQ(get_proc_address(rt, "malloc"), nullptr);
  EXPECT_EQ(get_proc_address(rt, "fopen"), nullptr);
  EXPECT_EQ(os::kernel::get_last_error(), kErrorProcNotFound);
  EXPECT_TRUE(free_library(rt));
}

TEST_F(LoaderTest, UnknownModulesAreMisuse) {
  Module m = load_library(u"nvEncodeAPI64.dll");
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(free_library(m));
  // The module is gone: using it again is refused and counted.
  EXPECT_EQ(get_proc_address(m, VNV_CREATE_INSTANCE), nullptr);
  EXPECT_EQ(os::kernel::get_last_error(), os::kernel::kErrorInvalidHandle);
  EXPECT_FALSE(free_library(m));
  EXPECT_FALSE(free_library(nullptr));
  expected_misuse_ = 3;
}

TEST_F(LoaderTest, FaultsHitEveryCallOrOneName) {
  auto& plan = os::sim::FaultPlan::global();
  // One library refused by name: the other still loads.
  plan.add({.call = "LoadLibraryW(amfrt64.dll)", .code = os::kernel::kErrorAccessDenied});
  load_scenario(R"({"gpu": {"nvenc": {}, "amf": {}}})");
  EXPECT_EQ(load_library(u"amfrt64.dll"), nullptr);
  EXPECT_EQ(os::kernel::get_last_error(), os::kernel::kErrorAccessDenied);
  Module nv = load_library(u"nvEncodeAPI64.dll");
  ASSERT_NE(nv, nullptr) << last_error_text();

  // One procedure refused by name, with the plan's own message.
  plan.add({.call = "GetProcAddress(NvEncodeAPICreateInstance)", .code = kErrorProcNotFound, .message = "planned"});
  EXPECT_EQ(get_proc_address(nv, VNV_CREATE_INSTANCE), nullptr);
  EXPECT_EQ(os::kernel::get_last_error(), kErrorProcNotFound);
  EXPECT_NE(get_proc_address(nv, VNV_GET_MAX_SUPPORTED_VERSION), nullptr);
  EXPECT_EQ(plan.calls("GetProcAddress(NvEncodeAPICreateInstance)"), 1u);

  // Every procedure, on the next call but one only.
  plan.add({.call = "GetProcAddress", .code = 5, .nth = plan.calls("GetProcAddress") + 2});
  EXPECT_NE(get_proc_address(nv, VNV_GET_MAX_SUPPORTED_VERSION), nullptr);
  EXPECT_EQ(get_proc_address(nv, VNV_GET_MAX_SUPPORTED_VERSION), nullptr);
  EXPECT_EQ(os::kernel::get_last_error(), 5u);
  EXPECT_TRUE(free_library(nv));

  // An emptied load hands back nothing and leaves no error to tell why.
  plan.add({.call = "LoadLibraryW", .kind = os::sim::FaultKind::Empty});
  os::kernel::set_last_error(77);
  EXPECT_EQ(load_library(u"nvEncodeAPI64.dll"), nullptr);
  EXPECT_EQ(os::kernel::get_last_error(), 0u);
  EXPECT_EQ(loaded_modules(), 0u);
}

}  // namespace
}  // namespace vedur::test
