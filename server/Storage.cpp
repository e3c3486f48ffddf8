#include "server/Storage.h"

#include <exception>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo {

Result<LoadedSites> LoadSites(std::int64_t version, Result<std::optional<ImageBytes>> image,
                              const std::function<Result<void>(SiteIndex::Builder&)>& readRows)
{
    LoadedSites loaded;
    loaded.version = version;
    if (!image)
        loaded.imageRefused = image.Error();
    // The index grows in containers that throw when memory runs out: caught here, inside the
    // caller's transaction, which then ends as on any other failure.
    try {
        if (image && *image) {
            auto index = SiteIndex::FromImage(std::move(**image));
            if (index) {
                loaded.index = std::move(*index);
                loaded.fromImage = true;
                return loaded;
            }
            loaded.imageRefused = index.Error();
        }
        SiteIndex::Builder builder;
        if (auto read = readRows(builder); !read)
            return read.Failed();
        loaded.index = builder.Finish();
    } catch (const std::bad_alloc&) {
        return Fail("no room in memory for the list" +
                    (loaded.imageRefused.empty() ? std::string()
                                                 : " (its image: " + loaded.imageRefused + ")"));
    }
    return loaded;
}

Result<void>
ReadShares(std::size_t shares,
           const std::function<Result<void>(std::size_t share, std::size_t shares)>& read)
{
    std::vector<Result<void>> results(shares);
    // Each share's own: an exception must not leave its thread.
    const auto run = [&](std::size_t share) {
        try {
            results[share] = read(share, shares);
        } catch (const std::exception& e) {
            results[share] = Fail(std::string("reading the image: ") + e.what());
        }
    };
    std::vector<std::thread> threads;
    std::size_t onThreads = 1; // the shares after the first and before this have a thread
    try {
        threads.reserve(shares);
        for (; onThreads < shares; ++onThreads)
            threads.emplace_back(run, onThreads);
    } catch (const std::exception&) {
        // No thread to be had (memory, a process limit): the rest are read here, one by one.
    }
    if (shares > 0)
        run(0);
    for (std::size_t share = onThreads; share < shares; ++share)
        run(share);
    for (std::thread& t : threads)
        t.join();
    for (const Result<void>& result : results)
        if (!result)
            return result.Failed();
    return {};
}

} // namespace kelvo
