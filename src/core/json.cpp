/*
 * Encodes JSON values as text, and turns text back into typed values with errors instead of
 * exceptions. Output goes through dump and then htmlSafe. On the way in, the limited parseJson
 * scans the raw text before passing it to the plain one; findKey then locates a member and the
 * readValue overloads convert it. These check the type before they assign, so a failed read leaves
 * the target as it was.
 */
#include "core/json.hpp"

#include <cmath>
#include <utility>

#include "core/text.hpp"

namespace zorna {
namespace {

// nlohmann writes < > & and U+2028/U+2029 as they are. They only ever occur inside strings in
// JSON text, so escaping them in the finished text is exact.
std::string htmlSafe(std::string text) {
    // The first pass measures the growth, so text with nothing to escape is returned without
    // building a second string. "<" grows from 1 byte to 6, hence 5; U+2028 grows from 3 bytes to
    // 6, hence 3.
    size_t extra = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<' || c == '>' || c == '&')
            extra += 5;
        else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
            extra += 3;
    }
    if (extra == 0)
        return text;
    std::string out;
    out.reserve(text.size() + extra);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
        case '<':
            out += "\\u003c";
            break;
        case '>':
            out += "\\u003e";
            break;
        case '&':
            out += "\\u0026";
            break;
        case '\xE2':
            // U+2028 is E2 80 A8 in UTF-8. Other characters starting with E2, such as the euro
            // sign (E2 82 AC), fall through and are copied byte by byte.
            if (i + 2 < text.size() && text[i + 1] == '\x80' &&
                (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                // Skips two of the three bytes; the loop's own step skips the third.
                i += 2;
                break;
            }
            [[fallthrough]];
        default:
            out += c;
        }
    }
    return out;
}

// With the default handler, dump throws on a string that is not valid UTF-8.
constexpr auto replaceInvalid = nlohmann::json::error_handler_t::replace;

} // namespace

std::string jsonCompact(const ojson& value) {
    return htmlSafe(value.dump(-1, ' ', false, replaceInvalid));
}
std::string jsonCompact(const json& value) {
    return htmlSafe(value.dump(-1, ' ', false, replaceInvalid));
}
std::string jsonIndented(const ojson& value) {
    return htmlSafe(value.dump(2, ' ', false, replaceInvalid));
}

Result<json> parseJson(std::string_view text) {
    try {
        // The shared base class also catches the out-of-range error for a number such as 1e999,
        // not just syntax errors.
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

Result<json> parseJson(std::string_view text, int maxDepth, size_t maxValues) {
    // Counted before parsing: the parser itself copes with any depth, but copying or dumping
    // the value afterwards recurses, and each value costs far more memory than its text.
    // (nlohmann's parser callback would give the depth too, but makes arrays of objects
    // quadratic.) Brackets and commas inside strings do not count.
    int depth = 0;
    // Starts at one because commas stand between values: "[1,2,3]" has two commas and counts as 3.
    // Brackets add nothing, so "[[1]]" counts as 1.
    size_t values = 1;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is passed over, so an escaped quote doesn't end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With maxDepth 2, "[[1]]" passes and a third open bracket fails.
            if (++depth > maxDepth)
                return failf("JSON tiefer als {} Ebenen verschachtelt", maxDepth);
        } else if (c == ']' || c == '}') {
            // Surplus closing brackets can take this below zero; the parser rejects such text
            // afterwards.
            --depth;
        } else if (c == ',' && ++values > maxValues) {
            return failf("JSON mit mehr als {} Werten", maxValues);
        }
    }
    return parseJson(text);
}

json* findKey(json& object, std::string_view key) {
    // as_const selects the const overload; without it this function would call itself. Casting
    // back is valid because the caller's object is not const.
    return const_cast<json*>(findKey(std::as_const(object), key));
}

const json* findKey(const json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    // With both "ID" and "id" present, "id" finds its exact match. The scan below runs in the
    // map's sorted order, so "Id" would find "ID".
    if (auto it = object.find(key); it != object.end())
        return &*it;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& name = it.key();
        if (equalsIgnoreCase(name, key))
            return &*it;
    }
    return nullptr;
}

Result<> readValue(const json& v, std::string& out) {
    if (v.is_null())
        return {};
    if (!v.is_string())
        return fail("Text erwartet");
    out = v.get_ref<const std::string&>();
    return {};
}

Result<> readValue(const json& v, bool& out) {
    if (v.is_null())
        return {};
    if (!v.is_boolean())
        return fail("Wahrheitswert erwartet");
    out = v.get<bool>();
    return {};
}

Result<> readValue(const json& v, int64_t& out) {
    if (v.is_null())
        return {};
    if (v.is_number_integer()) {
        // The parser stores non-negative integers as unsigned, and 9223372036854775808 would turn
        // negative in int64_t.
        if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX))
            return fail("Zahl zu groß");
        out = v.get<int64_t>();
        return {};
    }
    if (v.is_number_float()) {
        // 1e3 is read as 1000, while 1.5 is refused. The upper bound is exclusive because
        // INT64_MAX has no exact double; NaN fails the comparison too.
        double d = v.get<double>();
        // Checked before the conversion, which is undefined outside the range.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d))
            return fail("ganze Zahl erwartet");
        out = static_cast<int64_t>(d);
        return {};
    }
    return fail("Zahl erwartet");
}

Result<> readValue(const json& v, int& out) {
    // Starts from the current value, so null passes through the wider reader and writes the same
    // number back.
    int64_t wide = out;
    TRY(readValue(v, wide));
    if (wide < INT32_MIN || wide > INT32_MAX)
        return fail("Zahl außerhalb des Bereichs");
    out = static_cast<int>(wide);
    return {};
}

Result<> readValue(const json& v, double& out) {
    if (v.is_null())
        return {};
    // Integers are accepted as well; beyond 2^53 they may be rounded.
    if (!v.is_number())
        return fail("Zahl erwartet");
    out = v.get<double>();
    return {};
}

Result<> readValue(const json& v, Time& out) {
    if (v.is_null())
        return {};
    if (!v.is_string())
        return fail("Zeitangabe erwartet");
    out = TRY(parseRFC3339(v.get_ref<const std::string&>()));
    return {};
}

Result<> readValue(const json& v, json& out) {
    // Null is stored here like any other value, unlike in the other overloads.
    out = v;
    return {};
}

} // namespace zorna
