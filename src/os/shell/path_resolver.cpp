#include "os/shell/path_resolver.h"

#include <cstdlib>

namespace vedur::os::shell {

namespace {

struct BaseDirName {
  BaseDir dir;
  std::string_view name;
};

constexpr BaseDirName kBaseDirNames[] = {
    {BaseDir::Home, "HOME"},           {BaseDir::Config, "CONFIG"},       {BaseDir::Data, "DATA"},
    {BaseDir::LocalData, "LOCALDATA"}, {BaseDir::Cache, "CACHE"},         {BaseDir::Temp, "TEMP"},
    {BaseDir::Runtime, "RUNTIME"},     {BaseDir::Desktop, "DESKTOP"},     {BaseDir::Document, "DOCUMENT"},
    {BaseDir::Download, "DOWNLOAD"},   {BaseDir::Audio, "AUDIO"},         {BaseDir::Picture, "PICTURE"},
    {BaseDir::Video, "VIDEO"},         {BaseDir::Public, "PUBLIC"},       {BaseDir::Template, "TEMPLATE"},
    {BaseDir::AppConfig, "APPCONFIG"}, {BaseDir::AppData, "APPDATA"},     {BaseDir::AppLocalData, "APPLOCALDATA"},
    {BaseDir::AppCache, "APPCACHE"},   {BaseDir::AppLog, "APPLOG"},
};

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

}  // namespace

Result<fs::path> resolve_base_dir(BaseDir dir, const Paths& paths) {
  switch (dir) {
    case BaseDir::Home: return home_folder();
    case BaseDir::Config: return config_home();
    case BaseDir::Data: return data_home();
    case BaseDir::LocalData:
      if (auto d = absolute_env("LOCALAPPDATA")) return *d;
      return data_home();
    case BaseDir::Cache: return cache_home();
    case BaseDir::Temp:
      if (auto d = absolute_env("TMPDIR")) return *d;
      return fs::path("/tmp");
    case BaseDir::Runtime:
      if (auto d = absolute_env("XDG_RUNTIME_DIR")) return *d;
      return Err("no runtime folder: XDG_RUNTIME_DIR is not set");
    case BaseDir::Desktop: return user_dir(UserDir::Desktop);
    case BaseDir::Document: return user_dir(UserDir::Documents);
    case BaseDir::Download: return user_dir(UserDir::Download);
    case BaseDir::Audio: return user_dir(UserDir::Music);
    case BaseDir::Picture: return user_dir(UserDir::Pictures);
    case BaseDir::Video: return user_dir(UserDir::Videos);
    case BaseDir::Public: return user_dir(UserDir::Public);
    case BaseDir::Template: return user_dir(UserDir::Templates);
    case BaseDir::AppConfig: return paths.app_config_dir();
    case BaseDir::AppData: return paths.app_data_dir();
    case BaseDir::AppLocalData: return paths.app_local_data_dir();
    case BaseDir::AppCache: {
      auto c = cache_home();
      if (!c) return c;
      return *c / paths.identifier();
    }
    case BaseDir::AppLog: return paths.app_log_dir();
  }
  return Err("unknown base folder");
}

std::optional<BaseDir> base_dir_named(std::string_view name) {
  for (const auto& n : kBaseDirNames) {
    if (n.name == name) return n.dir;
  }
  return std::nullopt;
}

Result<fs::path> resolve_path_variables(std::string_view text, const Paths& paths) {
  if (text.empty() || text.front() != '$') return fs::path(text);
  size_t slash = text.find('/');
  std::string_view name = text.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  auto dir = base_dir_named(name);
  if (!dir) return Errf("unknown path variable ${}", name);
  auto base = resolve_base_dir(*dir, paths);
  if (!base) return base;
  if (slash == std::string_view::npos) return *base;
  std::string_view rest = text.substr(slash);
  return fs::path(base->string() + std::string(rest));
}

}  // namespace vedur::os::shell
