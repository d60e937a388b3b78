// client_state.xml, loaded at most once per phase, with a fall-back to the client's RPC replies.
#pragma once

#include <deque>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct WORKUNIT;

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
    // The first result element named `name` ("file" source); empty when there is none.
    pugi::xml_node result_element(const std::string& name) const;

    // The parsed file, for element queries of its own.
    const pugi::xml_document& document() const { return document_; }

  private:
    // The elements of one kind directly under the root, by the text a query compares, the
    // first in document order winning. Built on the first query of its kind after a load, so
    // a phase walks the document once per kind it asks about instead of once per query.
    struct ElementIndex {
        bool built = false;
        std::unordered_map<std::string_view, pugi::xml_node> first;
        std::deque<std::string> composed_keys;  // keys that are not one text node of the file
    };

    pugi::xml_node find_element(ElementIndex& index, const char* element, const char* key_child,
                                const std::string& key) const;
    pugi::xml_node find_app_version(const std::string& app_name, int version_num) const;
    const WORKUNIT* rpc_workunit(const std::string& wu_name) const;
    void forget_indexes();

    pugi::xml_document document_;
    // The bytes the document was parsed in place from; it points into them.
    std::string text_;
    bool loaded_ = false;
    std::string source_;
    mutable ElementIndex projects_, workunits_, apps_, app_versions_, results_;
    // The client's work units over RPC by name, the first in the reply winning.
    mutable bool rpc_workunits_built_ = false;
    mutable std::unordered_map<std::string_view, const WORKUNIT*> rpc_workunits_;
};

extern ClientStateDocument client_state;

// The project's directory under the data directory, derived from its master URL.
std::string project_directory(const std::string& data_dir, const std::string& master_url);
