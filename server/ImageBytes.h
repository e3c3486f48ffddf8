#pragma once
// Room for a site list's image while it is read and then answered from: a gigabyte at 10^7
// sites, filled once by the read and searched at random afterwards. It is not zeroed before the
// read fills it, and a large one asks for huge pages, which spare the page faults of the read
// and the TLB misses of the searches.

#include "server/Result.h"

#include <cstddef>
#include <string_view>

namespace kelvo {

class ImageBytes final
{
public:
    ImageBytes() = default;
    /// `size` bytes whose values are unset until written; a failure when there is no room.
    static Result<ImageBytes> Allocate(std::size_t size);
    static Result<ImageBytes> Copy(std::string_view bytes);
    ~ImageBytes();

    ImageBytes(ImageBytes&& other) noexcept;
    ImageBytes& operator=(ImageBytes&& other) noexcept;
    ImageBytes(const ImageBytes&) = delete;
    ImageBytes& operator=(const ImageBytes&) = delete;

    char* Data() { return m_data; }
    const char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }
    std::string_view View() const { return {m_data, m_size}; }

private:
    void Release();

    char* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_mapped = 0; // bytes mapped for it; 0 when it came from the allocator
};

} // namespace kelvo
