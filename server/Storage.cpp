#include "server/Storage.h"

#include <utility>

namespace kelvo {

Result<LoadedSites> LoadSites(std::int64_t version, Result<std::optional<std::string>> image,
                              const std::function<Result<void>(SiteIndex::Builder&)>& readRows)
{
    LoadedSites loaded;
    loaded.version = version;
    if (!image) {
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

} // namespace kelvo
