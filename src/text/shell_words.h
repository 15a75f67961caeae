// Words of a command line shown so that a shell reads them back as the same words.
#pragma once

#include <string>
#include <string_view>

namespace parentry {

/// Appends `word` (well-formed UTF-8, not yet escaped) so that the line it is shown in, once
/// escaped for display (appendEscaped), reads back in a POSIX shell into the escaped text of
/// `word` as one word. A word of letters, digits and "@%+=:,./-_" only (and characters beyond
/// ASCII that are shown as they are and are no space) stays as it is; any other, and the empty
/// word, is put in single quotes, each quote inside as '"'"'. Since the quoting adds no
/// backslash, escaping the result escapes the word alone, and every escape stays inside the
/// quotes: "/opt/my worker" shows as '/opt/my worker', "it's" as 'it'"'"'s'.
void appendShellWord(std::string& out, std::string_view word);

}  // namespace parentry
