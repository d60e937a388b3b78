// Texts that BOINC's client writes into client_state.xml and its GUI RPC replies as they are,
// without XML escaping, made readable as the client holds them.
#pragma once

#include <string>
#include <string_view>

// The elements concerned are the leaves whose text the 7.16 to 8.2 clients write unescaped: a
// project's own words and names (of the project, applications, versions, work units, results
// and files), command lines, venues, URLs, paths, identifiers, the host's proxy, docker and
// locale texts, and the GPU and OpenCL descriptions. A raw "<" anywhere makes the whole
// document unreadable to an XML parser, so every such leaf is escaped, read or not. Inside the
// blocks whose texts the client escaped itself ("gui_urls", "wsl") only the version texts it
// writes raw there too (a WSL distribution's libc and docker versions) are escaped.
// Escapes "<" and "&" in the text of each such element, so that an XML parser reads the text
// the client wrote. A text ends at the first closing tag of its element that is followed by
// the next tag (or by nothing but white space), so a text that holds its own closing tag
// elsewhere is still read whole. Returns false, leaving `escaped` alone, when nothing needs it.
bool escape_raw_texts(std::string_view xml, std::string& escaped);
