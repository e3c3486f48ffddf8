/*
 * Builds a server's site index, preferring the stored image over the rows, and spreads the reading
 * of an image's parts over threads. Both functions reach the database only through the callbacks
 * they are given, so neither depends on the engine.
 */
#include "server/Storage.h"

#include <thread>
#include <utility>
#include <vector>

namespace kelvo {

Result<LoadedSites> LoadSites(std::int64_t version, Result<std::optional<ImageBytes>> image,
                              const std::function<Result<void>(SiteIndex::Builder&)>& readRows)
{
    LoadedSites loaded;
    loaded.version = version;
    if (!image) {
        // An unreadable image does not fail the load: the reason is noted and the rows below still
        // give the index.
        loaded.imageRefused = image.Error();
    } else if (*image) {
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
    return loaded;
}

Result<void>
ReadShares(std::size_t shares,
           const std::function<std::string(std::size_t share, std::size_t shares)>& read)
{
    // Each share writes only its own element, so no lock is needed; the elements are read after
    // every join.
    std::vector<std::string> errors(shares);
    std::vector<std::thread> threads;
    for (std::size_t share = 1; share < shares; ++share)
        threads.emplace_back([&, share] { errors[share] = read(share, shares); });
    if (shares > 0)
        errors[0] = read(0, shares);
    for (std::thread& t : threads)
        t.join();
    for (const std::string& error : errors)
        if (!error.empty())
            return Fail(error);
    return {};
}

} // namespace kelvo
