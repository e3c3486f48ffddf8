#pragma once
// What the service answers for a request target, apart from the HTTP plumbing: the four
// methods, the about page, the pictures and a health check.

#include "server/Accounts.h"
#include "server/SiteStore.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

/// Gives an answer's body piece by piece (for big groups); false when there is no more.
class BodySource
{
public:
    virtual ~BodySource() = default;
    /// Appends the next piece to `out`; false at the end. `failed` is set on a database error,
    /// after which the connection is cut (the answer cannot be completed).
    virtual bool Next(std::string& out, bool& failed) = 0;
};

struct Reply
{
    unsigned status = 200;
    std::string contentType;
    std::string body;
    std::unique_ptr<BodySource> stream; // when set, the body is sent chunked from here
    std::vector<std::pair<std::string, std::string>> headers;
};

struct ServiceContext
{
    Accounts& accounts;
    std::string picturesDir;
    std::string publicOrigin; // "http://host:port", no slash at the end
};

/// Answers one GET request. `reader` is the calling thread's own connection.
Reply Answer(const ServiceContext& context, SiteQueries& reader, std::string_view target);
Reply Answer(const ServiceContext& context, SiteReader& reader, std::string_view target);

/// The largest picture served, in bytes.
inline constexpr std::size_t MaxPictureBytes = 8u << 20;

} // namespace kelvo
