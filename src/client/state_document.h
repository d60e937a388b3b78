// client_state.xml, loaded at most once per phase, with a fall-back to the client's RPC replies.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <vector>

enum class StateFallback { get_state, get_all_results };

class ClientStateDocument {
  public:
    bool ensure_loaded(StateFallback fallback);
    void invalidate();
    void reset();
    const std::string& source() const { return source_; }

    std::string project_name(const std::string& master_url) const;
    std::string project_host_id(const std::string& master_url) const;
    bool project_is_non_cpu_intensive(const std::string& master_url) const;
    std::string workunit_app_name(const std::string& wu_name) const;
    std::vector<std::string> workunit_file_names(const std::string& wu_name) const;
    std::string app_user_friendly_name(const std::string& app_name) const;
    std::string app_version_platform(const std::string& app_name, int version_num) const;
    std::vector<std::string> app_version_file_names(const std::string& app_name,
                                                    int version_num) const;

    // The parsed file, for the element queries of the completion pass ("file" source).
    const pugi::xml_document& document() const { return document_; }

  private:
    pugi::xml_document document_;
    bool loaded_ = false;
    std::string source_;
};

extern ClientStateDocument client_state;

// The project's directory under the data directory, derived from its master URL.
std::string project_directory(const std::string& data_dir, const std::string& master_url);
