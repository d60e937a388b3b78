#include "client/state_document.h"

ClientStateDocument client_state;

bool ClientStateDocument::ensure_loaded(StateFallback) { return false; }
void ClientStateDocument::invalidate() { loaded_ = false; }
void ClientStateDocument::reset() { loaded_ = false; }
std::string ClientStateDocument::project_name(const std::string&) const { return {}; }
std::string ClientStateDocument::project_host_id(const std::string&) const { return {}; }
bool ClientStateDocument::project_is_non_cpu_intensive(const std::string&) const { return false; }
std::string ClientStateDocument::workunit_app_name(const std::string&) const { return {}; }
std::vector<std::string> ClientStateDocument::workunit_file_names(const std::string&) const { return {}; }
std::string ClientStateDocument::app_user_friendly_name(const std::string&) const { return {}; }
std::string ClientStateDocument::app_version_platform(const std::string&, int) const { return {}; }
std::vector<std::string> ClientStateDocument::app_version_file_names(const std::string&, int) const { return {}; }

std::string project_directory(const std::string& data_dir, const std::string&) { return data_dir; }
