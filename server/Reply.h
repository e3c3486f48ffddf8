#pragma once
// An HTTP answer as the service's handlers give it and the HTTP server sends it.

#include <memory>
#include <string>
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

} // namespace kelvo
