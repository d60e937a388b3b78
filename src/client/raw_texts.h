// Texts that BOINC's client writes into client_state.xml and its GUI RPC replies as they are,
// without XML escaping, made readable as the client holds them.
#pragma once

#include <string>
#include <string_view>

// The elements concerned are those whose text the 7.20 client writes unescaped, each a leaf:
// a project's own words (its name, an application's user-friendly name, a work unit's or an
// application version's command line), the account's venue, the project's URL and directory,
// and the host's own descriptions.
// Escapes "<" and "&" in the text of each such element, so that an XML parser reads the text
// the client wrote. A text ends at the first closing tag of its element that is followed by
// the next tag (or by nothing but white space), so a text that holds its own closing tag
// elsewhere is still read whole. Returns false, leaving `escaped` alone, when nothing needs it.
bool escape_raw_texts(std::string_view xml, std::string& escaped);
