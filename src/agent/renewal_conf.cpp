/*
 * Rewrites the webroots in a certbot renewal file and leaves its other bytes as they were.
 * pointRenewalAt opens and checks the file, withWebroot splits its text into lines, and a Rewriter
 * takes these in order, tracks the section they stand in and collects the new text. Its finish
 * decides at the end whether the text as a whole was a webroot certificate's. Errors travel up
 * through TRY before anything is written, so a text that is not fully understood leaves the file
 * untouched.
 */
#include "agent/renewal_conf.hpp"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/runner.hpp"
#include "agent/system_paths.hpp"
#include "core/file.hpp"
#include "proto/domain.hpp"

namespace zorna::agent {
namespace {

// certbot's renewal files are a few hundred bytes; anything far larger is not one.
constexpr size_t maxRenewalBytes = 1 << 20;

// Strips only spaces and tabs, so a carriage return stays. The early return for an all-blank text
// guarantees that the second search finds something.
std::string_view trimBlank(std::string_view s) {
    const size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos)
        return {};
    return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

// A webroot as certbot writes it: unquoted, so neither quotes, a comma (the list separator), a
// comment sign nor blanks.
bool plainPath(std::string_view value) {
    if (!value.starts_with('/'))
        return false;
    // The cast makes bytes from 0x80 up count as large values, so UTF-8 paths pass, while blanks
    // and all control characters below the space are refused.
    for (const char c : value)
        if (c == '"' || c == '\'' || c == ',' || c == '#' || static_cast<unsigned char>(c) <= ' ')
            return false;
    return true;
}

// webroot_path's list: "a," for one directory, "a, b" for several.
std::optional<std::vector<std::string_view>> pathList(std::string_view value) {
    std::vector<std::string_view> out;
    // "/a," gives one item, since nothing is left after the comma and the loop ends. "/a,,/b"
    // fails, because the empty item between the commas is no path.
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view item = trimBlank(value.substr(0, comma));
        if (!plainPath(item))
            return std::nullopt;
        out.push_back(item);
        if (comma == std::string_view::npos)
            break;
        value = trimBlank(value.substr(comma + 1));
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// Removes the run of `bracket` and blanks that `s` starts with ("[[", "[ [" …) and says how many
// brackets it held.
size_t takeBrackets(std::string_view& s, char bracket) {
    size_t count = 0;
    while (!s.empty() && (s.front() == bracket || s.front() == ' ' || s.front() == '\t')) {
        count += s.front() == bracket ? 1 : 0;
        s.remove_prefix(1);
    }
    return count;
}

// Which part of the file a line belongs to; keys of any other section are left as they are.
enum class Section { other, renewal, webrootMap };

// The file line by line as ConfigObj reads it, far enough to find the webroots: a section head
// is [name] to [[[…name…]]] with an optional comment, every other line a comment, blank, or
// key = value.
class Rewriter {
public:
    // Keeps only a view of `webroot`; the caller's text must outlive the Rewriter.
    explicit Rewriter(std::string_view webroot) : webroot_(webroot) {}

    // Takes one line without its line end, which comes separately in `eol` so that both kept and
    // rewritten lines get back exactly the one they had. Lines must arrive in file order, because
    // the meaning of a key depends on the section heads before it.
    Result<> line(std::string_view body, std::string_view eol) {
        ++number_;
        const std::string_view text = trimBlank(body);
        if (text.empty() || text.starts_with('#')) {
            keep(body, eol);
            return {};
        }
        if (!text.starts_with('['))
            return entry(body, text, eol);
        TRY(head(text));
        keep(body, eol);
        return {};
    }

    // To be called once, after the last line: it moves the collected text out. These checks wait
    // until here because the authenticator may stand below the webroots it decides about. It is
    // compared as written, so a quoted "webroot" is refused too.
    Result<std::string> finish() {
        if (!sawRenewal_)
            return fail("kein Abschnitt [renewalparams]");
        if (authenticator_ != "webroot")
            return authenticator_.empty()
                       ? fail("kein authenticator eingetragen")
                       : failf("ausgestellt über {} statt webroot", authenticator_);
        if (!sawWebroot_)
            return fail("kein Webroot eingetragen");
        return std::move(out_);
    }

private:
    void keep(std::string_view body, std::string_view eol) {
        out_.append(body);
        out_.append(eol);
    }

    Result<> head(std::string_view text) {
        std::string_view rest = text;
        // For "[[webroot_map]] # x" this takes two brackets, the name ends at the first "]", and
        // the second call takes "]] ", leaving "# x", which is allowed as a comment. "[[a]" fails
        // on the unequal counts.
        const size_t brackets = takeBrackets(rest, '[');
        const size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return failf("Zeile {}: Abschnittskopf nicht lesbar", number_);
        const std::string_view name = trimBlank(rest.substr(0, close));
        rest.remove_prefix(close);
        const size_t closing = takeBrackets(rest, ']');
        if (name.empty() || name.find('[') != std::string_view::npos || closing != brackets ||
            (!rest.empty() && !rest.starts_with('#')))
            return failf("Zeile {}: Abschnittskopf nicht lesbar", number_);
        // A head may go one level deeper than the last one, or back up by any number. Directly
        // after [a], [[b]] is fine and [[[c]]] is not; the first head of the file must have a
        // single bracket.
        if (brackets > depth_ + 1)
            return failf("Zeile {}: Abschnitt {} ohne übergeordneten Abschnitt", number_, name);
        depth_ = brackets;
        // Starts from `other`, so that a [[webroot_map]] outside [renewalparams], or another
        // subsection within it, is copied and not interpreted.
        section_ = Section::other;
        if (brackets == 1 && name == "renewalparams") {
            if (sawRenewal_)
                return failf("Zeile {}: Abschnitt [renewalparams] doppelt", number_);
            sawRenewal_ = true;
            inRenewal_ = true;
            section_ = Section::renewal;
        } else if (brackets == 1) {
            // inRenewal_ changes at single-bracket heads only, so [[webroot_map]] is still
            // recognised when other subsections of [renewalparams] come before it.
            inRenewal_ = false;
        } else if (brackets == 2 && inRenewal_ && name == "webroot_map") {
            if (sawMap_)
                return failf("Zeile {}: Abschnitt [[webroot_map]] doppelt", number_);
            sawMap_ = true;
            section_ = Section::webrootMap;
        }
        // Duplicates count within one section; the same key may appear again under the next head.
        keys_.clear();
        return {};
    }

    Result<> entry(std::string_view body, std::string_view text, std::string_view eol) {
        // The first "=" separates; later ones belong to the value.
        const size_t eq = text.find('=');
        if (eq == std::string_view::npos)
            return failf("Zeile {}: weder Abschnitt noch Schlüssel = Wert", number_);
        const std::string_view key = trimBlank(text.substr(0, eq));
        const std::string_view value = trimBlank(text.substr(eq + 1));
        // A value over several lines would make its following lines look like keys.
        if (value.starts_with("'''") || value.starts_with(R"(""")"))
            return failf("Zeile {}: mehrzeiliger Wert", number_);
        if (key.empty())
            return failf("Zeile {}: Schlüssel fehlt", number_);
        // Only the two interpreted sections are checked, as a second entry there would leave open
        // which one counts. The order of the conditions keeps keys of other sections out of the
        // set.
        if (section_ != Section::other && !keys_.emplace(key).second)
            return failf("Zeile {}: Schlüssel {} doppelt", number_, key);
        // Only remembered for finish; the line itself is then kept like any other.
        if (section_ == Section::renewal && key == "authenticator")
            authenticator_ = value;
        if (section_ == Section::renewal && key == "webroot_path")
            return webrootPath(body, value, eol);
        if (section_ == Section::webrootMap)
            return mapEntry(body, key, value, eol);
        keep(body, eol);
        return {};
    }

    Result<> webrootPath(std::string_view body, std::string_view value, std::string_view eol) {
        auto list = pathList(value);
        if (!list)
            return failf("Zeile {}: webroot_path nicht in der Form, die certbot schreibt", number_);
        sawWebroot_ = true;
        // A single matching directory keeps its line as it stands, with or without the trailing
        // comma. Otherwise the whole list shrinks to one entry: with webroot /w, "webroot_path =
        // /a, /b" becomes "webroot_path = /w,". The comma must stay, since it is what makes
        // ConfigObj read the value as a list.
        if (list->size() == 1 && list->front() == webroot_)
            keep(body, eol);
        else
            out_.append(fmt::format("{}webroot_path = {},{}", indentOf(body), webroot_, eol));
        return {};
    }

    Result<> mapEntry(std::string_view body, std::string_view name, std::string_view value,
                      std::string_view eol) {
        if (!proto::validDomain(name))
            return failf("Zeile {}: {} ist kein Domainname", number_, name);
        if (!plainPath(value))
            return failf("Zeile {}: Webroot von {} nicht in der Form, die certbot schreibt",
                         number_, name);
        // Either place is enough for finish: a webroot_path or at least one map entry. An empty
        // [[webroot_map]] does not count.
        sawWebroot_ = true;
        if (value == webroot_)
            keep(body, eol);
        else
            out_.append(fmt::format("{}{} = {}{}", indentOf(body), name, webroot_, eol));
        return {};
    }

    static std::string_view indentOf(std::string_view body) {
        // Blank lines never get here, as line() keeps them itself, so the search finds a character
        // and the result is just the leading blanks.
        return body.substr(0, body.find_first_not_of(" \t"));
    }

    std::string_view webroot_;
    std::string out_;
    size_t number_ = 0;
    size_t depth_ = 0;
    Section section_ = Section::other;
    bool inRenewal_ = false; // within [renewalparams] or one of its subsections
    bool sawRenewal_ = false;
    bool sawMap_ = false;
    bool sawWebroot_ = false;
    std::string authenticator_;
    std::set<std::string, std::less<>> keys_; // of the current section
};

Result<std::string> readRenewal(int fd, const std::string& path) {
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = readSome(fd, buf, sizeof buf);
        if (n < 0)
            return std::unexpected(errnoError(errno, "read " + path));
        if (n == 0)
            return text;
        text.append(buf, static_cast<size_t>(n));
        // Checked after each piece, so at most one buffer beyond the limit is held in memory. A
        // file of exactly 1 MiB still passes.
        if (text.size() > maxRenewalBytes)
            return fail("größer als 1 MiB");
    }
}

} // namespace

Result<std::string> withWebroot(std::string_view conf, std::string_view webroot) {
    // The new webroot must meet the same rule as the ones read, otherwise the next run could not
    // parse what this one wrote.
    if (!plainPath(webroot))
        return failf("Webroot {} lässt sich nicht unverändert eintragen", webroot);
    Rewriter rewriter(webroot);
    while (!conf.empty()) {
        const size_t nl = conf.find('\n');
        std::string_view body = conf.substr(0, nl);
        std::string_view eol = nl == std::string_view::npos ? "" : "\n";
        // The carriage return moves into `eol`. Left in the body it would end up in the value,
        // where plainPath refuses it, and rewritten lines would lose it.
        if (body.ends_with('\r')) {
            body.remove_suffix(1);
            eol = nl == std::string_view::npos ? "\r" : "\r\n";
        }
        TRY(rewriter.line(body, eol));
        // A last line without a newline consumes the rest of the text and ends the loop; its `eol`
        // has no newline, so none is added.
        conf.remove_prefix(nl == std::string_view::npos ? conf.size() : nl + 1);
    }
    return rewriter.finish();
}

Result<RenewalRewrite> pointRenewalAt(const std::string& path, std::string_view webroot) {
    // O_NONBLOCK: a FIFO planted in the file's place must not hold the agent's start.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd && errno == ENOENT)
        return RenewalRewrite::missing;
    if (!fd && errno == ELOOP)
        return fail("ist ein symbolischer Link");
    if (!fd)
        return std::unexpected(errnoError(errno, "open " + path));
    struct stat st {};
    // Asks the descriptor, not the path, so type, owner and mode belong to the very file that is
    // read below.
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(errnoError(errno, "stat " + path));
    if (!S_ISREG(st.st_mode))
        return fail("keine reguläre Datei");
    if (st.st_uid != 0)
        return fail("gehört nicht root");
    const std::string text = TRY(readRenewal(fd.get(), path));
    const std::string rewritten = TRY(withWebroot(text, webroot));
    // Returns before writing, so a file that is already right is not replaced and repeated calls
    // change nothing.
    if (rewritten == text)
        return RenewalRewrite::unchanged;
    // The mask drops the file type bits and keeps the permissions: 0100600 becomes 0600.
    TRY(writeFile(path, rewritten, st.st_mode & 07777));
    return RenewalRewrite::rewritten;
}

std::string renewalPath(const std::string& domain) {
    return systemPaths().letsencrypt + "/renewal/" + domain + ".conf";
}

} // namespace zorna::agent
