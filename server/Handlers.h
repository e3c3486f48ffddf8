#pragma once
// What the service answers for a request target, apart from the HTTP plumbing: the four
// methods, the about page, the pictures, a health check (/health: the process answers) and a
// readiness check (/ready: it should be given traffic).

#include "server/Accounts.h"
#include "server/GuestRate.h"
#include "server/Reply.h"
#include "server/SiteQueries.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo {

class Readiness;

struct ServiceContext
{
    Accounts& accounts;
    std::string picturesDir;
    std::string publicOrigin;                // "http://host:port", no slash at the end
    GuestRateLimit* guestRate = nullptr;     // new accounts per client holder; none when null
    std::vector<std::string> trustedProxies; // peers whose X-Forwarded-For names the client
    // Queues a task that may wait on the accounts' database (a write, a look-up) for the account
    // thread, so that no request waits on another's and no server thread on the database; false
    // when the queue is full (the task dropped). The task runs in place when empty.
    std::function<bool(std::function<void()>)> accountLater;
    const Readiness* readiness = nullptr; // what /ready answers from; none: ready
};

/// Answers one GET request, labelled with what answered it (Reply::method). `reader` is the
/// calling thread's own.
Reply Answer(const ServiceContext& context, SiteQueries& reader, std::string_view target,
             const RequestClient& client = {});

/// Every label Answer gives (its methods', then the pages'), in a fixed order: the metrics'
/// series.
std::vector<std::string_view> AnswerMethods();
/// The method that gives out guest accounts, whose answers the metrics count apart.
std::string_view GuestAccountMethod();

/// The largest picture served, in bytes.
inline constexpr std::size_t MaxPictureBytes = 8u << 20;

} // namespace kelvo
