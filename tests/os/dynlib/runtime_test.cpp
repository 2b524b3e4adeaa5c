// The stand-in encoder runtimes as the program meets them: loaded by name through the loader,
// answering from the hardware profile of the simulated machine.

#include <gtest/gtest.h>

#include "os/dynlib/dynlib.h"
#include "os/dynlib/fixture.h"
#include "os/encoders/amf_api.h"
#include "os/encoders/nvenc_api.h"

namespace vedur::test {
namespace {

using namespace os::dynlib;

// A loaded runtime, freed at the end of the scope.
struct Loaded {
  Module module = nullptr;
  explicit Loaded(const char16_t* name) : module(load_library(name)) {}
  ~Loaded() {
    if (module) free_library(module);
  }
  template <class Fn>
  Fn entry(const char* name) const {
    return reinterpret_cast<Fn>(get_proc_address(module, name));
  }
};

struct NvencAnswers {
  VnvStatus version_status = VNV_SUCCESS;
  uint32_t version = 0;
  VnvStatus create_status = VNV_SUCCESS;
};

// What the program's NVENC load sees: the driver's version, then the function list of API 13.0.
NvencAnswers ask_nvenc(const Loaded& nv) {
  NvencAnswers a;
  auto get_version = nv.entry<VnvGetMaxSupportedVersionFn>(VNV_GET_MAX_SUPPORTED_VERSION);
  auto create = nv.entry<VnvCreateInstanceFn>(VNV_CREATE_INSTANCE);
  if (!get_version || !create) {
    ADD_FAILURE() << "entry points missing";
    return a;
  }
  a.version_status = get_version(&a.version);
  VnvFunctionList list{};
  list.version = VNV_FUNCTION_LIST_VERSION;
  a.create_status = create(&list);
  return a;
}

TEST_F(LoaderTest, NvencAnswersWhatTheProfileSays) {
  struct Case {
    const char* what;
    const char* gpu;  // the scenario's "gpu" section
    bool loads;
    NvencAnswers answers;
  };
  const Case cases[] = {
      {"built-in NVIDIA adapter", nullptr, true, {VNV_SUCCESS, 13u << 4, VNV_SUCCESS}},
      {"newer driver", R"({"nvenc": {"apiVersion": "13.1"}})", true, {VNV_SUCCESS, (13u << 4) | 1, VNV_SUCCESS}},
      // An old driver reports its version and refuses the newer API's function list.
      {"old driver", R"({"nvenc": {"apiVersion": "12.2"}})", true, {VNV_SUCCESS, (12u << 4) | 2, VNV_ERR_INVALID_VERSION}},
      {"no NVENC runtime", R"({"vendorId": 4098, "amf": {}})", false, {}},
      {"runtime not installed", R"({"nvenc": {"present": false}})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.gpu) load_scenario(std::string(R"({"gpu": )") + c.gpu + "}");
    else os::sim::World::global().load(os::sim::default_desktop());
    Loaded nv(VNV_LIBRARY_NAME);
    ASSERT_EQ(nv.module != nullptr, c.loads) << last_error_text();
    if (!c.loads) {
      EXPECT_EQ(os::kernel::get_last_error(), kErrorModNotFound);
      EXPECT_EQ(last_error_text(), "The specified module could not be found. (0x8007007E)");
      continue;
    }
    const NvencAnswers a = ask_nvenc(nv);
    EXPECT_EQ(a.version_status, c.answers.version_status);
    EXPECT_EQ(a.version, c.answers.version);
    EXPECT_EQ(a.create_status, c.answers.create_status);
  }
}

TEST_F(LoaderTest, NvencFunctionListIsCheckedAndFilled) {
  Loaded nv(VNV_LIBRARY_NAME);
  ASSERT_NE(nv.module, nullptr) << last_error_text();
  auto create = nv.entry<VnvCreateInstanceFn>(VNV_CREATE_INSTANCE);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(create(nullptr), VNV_ERR_INVALID_PTR);

  VnvFunctionList list{};
  list.version = VNV_STRUCT_VERSION(1);  // a list of another layout
  EXPECT_EQ(create(&list), VNV_ERR_INVALID_VERSION);
  EXPECT_EQ(list.open_encode_session_ex, nullptr);

  list.version = VNV_FUNCTION_LIST_VERSION;
  ASSERT_EQ(create(&list), VNV_SUCCESS);
  EXPECT_EQ(list.version, VNV_FUNCTION_LIST_VERSION);
  // Every entry is there and checks its arguments.
  ASSERT_NE(list.open_encode_session_ex, nullptr);
  void* encoder = nullptr;
  EXPECT_EQ(list.open_encode_session_ex(nullptr, &encoder), VNV_ERR_INVALID_PTR);
  EXPECT_EQ(encoder, nullptr);
  ASSERT_NE(list.get_encode_caps, nullptr);
  int32_t value = 0;
  EXPECT_EQ(list.get_encode_caps(nullptr, VnvGuid{}, nullptr, &value), VNV_ERR_INVALID_ENCODERDEVICE);
  EXPECT_NE(list.destroy_encoder, nullptr);
  EXPECT_NE(list.get_last_error_string, nullptr);
}

TEST_F(LoaderTest, NvencAnswersFollowTheMachineWhileLoaded) {
  Loaded nv(VNV_LIBRARY_NAME);
  ASSERT_NE(nv.module, nullptr) << last_error_text();
  EXPECT_EQ(ask_nvenc(nv).version, 13u << 4);
  load_scenario(R"({"gpu": {"nvenc": {"apiVersion": "11.1"}}})");
  EXPECT_EQ(ask_nvenc(nv).version, (11u << 4) | 1);
}

TEST_F(LoaderTest, NvencCallsTakeTheirFaults) {
  auto& plan = os::sim::FaultPlan::global();
  Loaded nv(VNV_LIBRARY_NAME);
  ASSERT_NE(nv.module, nullptr) << last_error_text();
  plan.add({.call = VNV_GET_MAX_SUPPORTED_VERSION, .code = VNV_ERR_NO_ENCODE_DEVICE, .times = 1});
  plan.add({.call = VNV_CREATE_INSTANCE, .code = VNV_ERR_OUT_OF_MEMORY, .times = 1});
  NvencAnswers a = ask_nvenc(nv);
  EXPECT_EQ(a.version_status, VNV_ERR_NO_ENCODE_DEVICE);
  EXPECT_EQ(a.create_status, VNV_ERR_OUT_OF_MEMORY);
  // Emptied: success, with no version and no list.
  plan.add({.call = VNV_GET_MAX_SUPPORTED_VERSION, .kind = os::sim::FaultKind::Empty});
  plan.add({.call = VNV_CREATE_INSTANCE, .kind = os::sim::FaultKind::Empty});
  auto create = nv.entry<VnvCreateInstanceFn>(VNV_CREATE_INSTANCE);
  VnvFunctionList list{};
  list.version = VNV_FUNCTION_LIST_VERSION;
  EXPECT_EQ(create(&list), VNV_SUCCESS);
  EXPECT_EQ(list.open_encode_session_ex, nullptr);
  a = ask_nvenc(nv);
  EXPECT_EQ(a.version_status, VNV_SUCCESS);
  EXPECT_EQ(a.version, 0u);
}

constexpr uint64_t kAmf1_4_36 = VAMF_VERSION(1, 4, 36, 0);

TEST_F(LoaderTest, AmfAnswersWhatTheProfileSays) {
  // The built-in desktop is no AMD machine: no AMF runtime is installed.
  {
    Loaded amf(VAMF_LIBRARY_NAME);
    EXPECT_EQ(amf.module, nullptr);
    EXPECT_EQ(os::kernel::get_last_error(), kErrorModNotFound);
  }
  load_scenario(R"({"gpu": {"vendorId": 4098, "amf": {"runtimeVersion": "1.4.36.0"}}})");
  Loaded amf(VAMF_LIBRARY_NAME);
  ASSERT_NE(amf.module, nullptr) << last_error_text();
  auto query = amf.entry<VamfQueryVersionFn>(VAMF_QUERY_VERSION);
  auto init = amf.entry<VamfInitFn>(VAMF_INIT);
  ASSERT_TRUE(query && init);
  uint64_t version = 0;
  EXPECT_EQ(query(&version), VAMF_OK);
  EXPECT_EQ(version, kAmf1_4_36);
  EXPECT_EQ(query(nullptr), VAMF_INVALID_POINTER);

  // A version the runtime has gets the factory; a newer one does not.
  VamfFactory* factory = nullptr;
  EXPECT_EQ(init(kAmf1_4_36, &factory), VAMF_OK);
  ASSERT_NE(factory, nullptr);
  ASSERT_NE(factory->vtbl, nullptr);
  VamfFactory* again = nullptr;
  EXPECT_EQ(init(VAMF_VERSION(1, 4, 0, 0), &again), VAMF_OK);
  EXPECT_EQ(again, factory);  // one factory per process
  VamfFactory* newer = reinterpret_cast<VamfFactory*>(1);
  EXPECT_EQ(init(VAMF_VERSION(1, 5, 2, 0), &newer), VAMF_NOT_SUPPORTED);
  EXPECT_EQ(newer, nullptr);
  EXPECT_EQ(init(kAmf1_4_36, nullptr), VAMF_INVALID_POINTER);
  // The factory makes contexts (the encoder tests drive them).
  VamfContext* context = nullptr;
  ASSERT_EQ(factory->vtbl->create_context(factory, &context), VAMF_OK);
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->vtbl->release(context), 0);
}

TEST_F(LoaderTest, AmfCallsTakeTheirFaults) {
  auto& plan = os::sim::FaultPlan::global();
  load_scenario(R"({"gpu": {"vendorId": 4098, "amf": {}}})");
  Loaded amf(VAMF_LIBRARY_NAME);
  ASSERT_NE(amf.module, nullptr) << last_error_text();
  auto query = amf.entry<VamfQueryVersionFn>(VAMF_QUERY_VERSION);
  auto init = amf.entry<VamfInitFn>(VAMF_INIT);
  ASSERT_TRUE(query && init);
  plan.add({.call = VAMF_QUERY_VERSION, .code = VAMF_NO_DEVICE, .times = 1});
  uint64_t version = 0;
  EXPECT_EQ(query(&version), VAMF_NO_DEVICE);
  // AMFInit that reports success without a factory.
  plan.add({.call = VAMF_INIT, .kind = os::sim::FaultKind::Empty, .times = 1});
  VamfFactory* factory = reinterpret_cast<VamfFactory*>(1);
  EXPECT_EQ(init(kAmf1_4_36, &factory), VAMF_OK);
  EXPECT_EQ(factory, nullptr);
  EXPECT_EQ(init(kAmf1_4_36, &factory), VAMF_OK);
  EXPECT_NE(factory, nullptr);
}

}  // namespace
}  // namespace vedur::test
