#include "server/ImageBytes.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace kelvo {
namespace {

constexpr std::size_t HugePage = 2 * 1024 * 1024;

} // namespace

Result<ImageBytes> ImageBytes::Allocate(std::size_t size)
{
    ImageBytes bytes;
    if (size == 0)
        return bytes;
    const auto noRoom = [size] {
        const std::string why = std::strerror(errno);
        return Fail("no room for " + std::to_string(size) + " bytes: " + why);
    };
    if (size < HugePage) {
        // Small ones (tests, a short list) from the allocator: its alignment is the arrays'.
        bytes.m_data = static_cast<char*>(std::malloc(size));
        if (!bytes.m_data)
            return noRoom();
        bytes.m_size = size;
        return bytes;
    }
    // Mapped with a huge page's room to spare, then trimmed to start on a huge page, so that
    // every 2 MiB of it can be one.
    const std::size_t wanted = (size + HugePage - 1) / HugePage * HugePage;
    if (wanted < size || wanted + HugePage < wanted) {
        errno = ENOMEM;
        return noRoom();
    }
    void* mapped = ::mmap(nullptr, wanted + HugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return noRoom();
    auto* start = static_cast<char*>(mapped);
    const std::size_t head =
        (HugePage - reinterpret_cast<std::uintptr_t>(start) % HugePage) % HugePage;
    if (head > 0)
        ::munmap(start, head);
    ::munmap(start + head + wanted, HugePage - head);
    bytes.m_data = start + head;
    bytes.m_size = size;
    bytes.m_mapped = wanted;
    // Only advice: where the system gives no huge pages the bytes are as good in small ones.
    (void)::madvise(bytes.m_data, bytes.m_mapped, MADV_HUGEPAGE);
    return bytes;
}

Result<ImageBytes> ImageBytes::Copy(std::string_view bytes)
{
    auto copy = Allocate(bytes.size());
    if (copy && !bytes.empty())
        std::memcpy(copy->Data(), bytes.data(), bytes.size());
    return copy;
}

ImageBytes::~ImageBytes()
{
    Release();
}

ImageBytes::ImageBytes(ImageBytes&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_mapped(std::exchange(other.m_mapped, 0))
{
}

ImageBytes& ImageBytes::operator=(ImageBytes&& other) noexcept
{
    if (this != &other) {
        Release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_mapped = std::exchange(other.m_mapped, 0);
    }
    return *this;
}

void ImageBytes::Release()
{
    if (m_mapped > 0)
        ::munmap(m_data, m_mapped);
    else
        std::free(m_data);
    m_data = nullptr;
    m_size = 0;
    m_mapped = 0;
}

} // namespace kelvo
