/*
 * Translates policy words to enum values and back. Text that matches nothing becomes Other, and
 * name gives no text for Other, so an unknown word is lost in a round trip. The words in each pair
 * of functions must stay the same for known values to survive it.
 */
#include "update/policy.h"

namespace policy {

Calls to_calls(std::string_view text)
{
    return text == "wait" ? Calls::Wait : Calls::Other;
}

Download to_download(std::string_view text)
{
    return text == "ready" ? Download::Ready : Download::Other;
}

Install to_install(std::string_view text)
{
    if (text == "button")
        return Install::Button;
    if (text == "start")
        return Install::Start;
    return Install::Other;
}

std::optional<std::string_view> name(Calls value)
{
    if (value == Calls::Wait)
        return "wait";
    return std::nullopt;
}

std::optional<std::string_view> name(Download value)
{
    if (value == Download::Ready)
        return "ready";
    return std::nullopt;
}

std::optional<std::string_view> name(Install value)
{
    switch (value) {
    case Install::Button:
        return "button";
    case Install::Start:
        return "start";
    case Install::Other:
        break;
    }
    return std::nullopt;
}

} // namespace policy
