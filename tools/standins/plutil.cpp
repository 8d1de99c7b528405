// plutil -extract KEYPATH raw -o - FILE: prints one scalar value of an XML or binary property
// list. A key path is keys and array indexes joined by ".". Exit status 0 with the value and a
// line feed on standard output, or 1 with a message on standard error.

#include "standins/end_with_parent.h"

#include <plist/plist.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// plist_t is itself an untyped pointer, hence the void parameter. Freeing the root frees the whole
// tree, so the nodes that follow returns are borrowed and must not be freed.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

int fail(const std::string& message)
{
    std::fprintf(stderr, "plutil: %s\n", message.c_str());
    return 1;
}

// Gives at least one part, and keeps empty ones: "a.0.b" becomes "a", "0", "b", and "a..b" has an
// empty middle part. A key that contains a dot can't be reached, as there is no escape for it.
std::vector<std::string> split_path(const std::string& key_path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = key_path.find('.', start);
        parts.push_back(key_path.substr(start, dot - start));
        if (dot == std::string::npos)
            return parts;
        start = dot + 1;
    }
}

// The container decides what a part means: "0" is a key in a dictionary but an index in an array.
// A scalar has nothing below it and gives null.
plist_t follow(plist_t node, const std::string& part)
{
    if (PLIST_IS_DICT(node))
        return plist_dict_get_item(node, part.c_str());
    if (PLIST_IS_ARRAY(node) && !part.empty() && part.find_first_not_of("0123456789") == std::string::npos
        && part.size() < 10) {
        // At most nine digits get here, so the value is no more than 999999999; stoul can't throw
        // and the cast to 32 bits loses nothing.
        const auto index = std::stoul(part);
        return index < plist_array_get_size(node) ? plist_array_get_item(node, static_cast<uint32_t>(index)) : nullptr;
    }
    return nullptr;
}

// Types other than these four, such as dictionaries and arrays, return false before anything is
// written to standard output.
bool print_raw(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        std::fwrite(text, 1, length, stdout);
        break;
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        // A stored -1 arrives as 18446744073709551615 and is turned back by the cast.
        plist_get_uint_val(node, &value);
        // Property list integers are signed 64-bit numbers.
        std::printf("%" PRId64, static_cast<int64_t>(value));
        break;
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        // 17 significant digits are enough to read back the same double, so 0.1 prints as
        // 0.10000000000000001.
        std::printf("%.17g", value);
        break;
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        std::fputs(value ? "true" : "false", stdout);
        break;
    }
    default:
        return false;
    }
    std::fputc('\n', stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    standins::end_with_parent();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 6 || args[0] != "-extract" || args[2] != "raw" || args[3] != "-o" || args[4] != "-") {
        std::fputs("usage: plutil -extract KEYPATH raw -o - FILE\n", stderr);
        return 1;
    }
    const std::string& key_path = args[1];
    const std::string& file = args[5];

    std::ifstream in(file, std::ios::binary);
    if (!in)
        return fail(file + ": cannot open the file");
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The parser takes a 32-bit length, so a larger file is refused before the cast below could
    // cut its size short.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        return fail(file + ": not a property list");
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    const std::unique_ptr<void, PlistDeleter> owner(root);
    if (!root)
        return fail(file + ": not a property list");

    plist_t node = root;
    for (const auto& part : split_path(key_path)) {
        node = follow(node, part);
        if (!node)
            return fail("no value at key path " + key_path);
    }
    if (!print_raw(node))
        return fail("value at key path " + key_path + " is not a string, number or boolean");
    return 0;
}
