#pragma once
// An HTTP answer as the service's handlers give it and the HTTP server sends it, and who the
// request came from.

#include "server/Wire.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

/// Gives an answer's body piece by piece (for big groups).
class BodySource
{
public:
    virtual ~BodySource() = default;
    /// Appends the next piece to `out`; false at the end (nothing appended).
    virtual bool Next(std::string& out) = 0;
};

/// Who sent a request, as the connection saw it.
struct RequestClient
{
    std::string peer;         // the peer's address (IPv4-mapped IPv6 as IPv4)
    std::string forwardedFor; // the X-Forwarded-For headers as they came, joined by ", "
};

struct Reply
{
    // What answered, as the metrics label it: a route's name (static text); empty for a request
    // refused before it was routed.
    std::string_view method;
    // The envelope's return code; none when the body is not a <kelvo> answer.
    std::optional<ReturnCode> returnCode;
    // A guest account refused by a limit on new guests: the limit's label (GuestLimitLabels,
    // static text); empty otherwise.
    std::string_view guestLimit;
    unsigned status = 200;
    std::string contentType;
    std::string body;
    std::unique_ptr<BodySource> stream; // when set, the body is sent chunked from here
    // "Cache-Control: no-store", sent before `headers`: a flag, so that the answers that carry
    // it need no list made.
    bool noStore = false;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the answer is not known yet (it waits on a database write): called once with
    // the function that takes the answer, from any thread, when it is. The thread's other
    // connections are served meanwhile.
    std::function<void(std::function<void(Reply)>)> later;
};

} // namespace kelvo
