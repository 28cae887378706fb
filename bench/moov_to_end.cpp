// moov_to_end IN OUT: writes IN with its 'moov' box moved behind everything
// else and every chunk offset ('stco', 'co64') shifted to match, so that a
// fast-start file becomes one with the movie header at the end. Benchmark
// input maker only: it handles the plain files the tool writes (32- or
// 64-bit box sizes, no 'moov' inside other boxes).

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint64_t Get(const Bytes &b, std::size_t at, int width)
{
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value = value << 8 | b.at(at + i);
    return value;
}

void Set(Bytes &b, std::size_t at, int width, std::uint64_t value)
{
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        b.at(at + i) = static_cast<std::uint8_t>(value);
}

struct Box
{
    std::size_t offset, header, size;
    std::string type;
};

Box BoxAt(const Bytes &b, std::size_t at)
{
    Box box{at, 8, Get(b, at, 4), std::string(b.begin() + at + 4, b.begin() + at + 8)};
    if (box.size == 1) {
        box.header = 16;
        box.size = Get(b, at + 8, 8);
    } else if (box.size == 0) {
        box.size = b.size() - at;
    }
    if (box.size < box.header || box.size > b.size() - at)
        throw std::runtime_error("bad box size at " + std::to_string(at));
    return box;
}

// Subtracts `shift` from every chunk offset inside [begin, end).
void ShiftOffsets(Bytes &b, std::size_t begin, std::size_t end, std::uint64_t shift)
{
    for (std::size_t at = begin; at < end;) {
        const Box box = BoxAt(b, at);
        const std::size_t body = at + box.header;
        if (box.type == "trak" || box.type == "mdia" || box.type == "minf" || box.type == "stbl") {
            ShiftOffsets(b, body, at + box.size, shift);
        } else if (box.type == "stco" || box.type == "co64") {
            const int width = box.type == "stco" ? 4 : 8;
            const std::uint64_t count = Get(b, body + 4, 4);
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::size_t field = body + 8 + i * width;
                Set(b, field, width, Get(b, field, width) - shift);
            }
        }
        at += box.size;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: moov_to_end IN OUT\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Box> top;
    for (std::size_t at = 0; at < file.size(); at += top.back().size)
        top.push_back(BoxAt(file, at));

    const Box *moov = nullptr;
    for (const Box &box : top)
        if (box.type == "moov")
            moov = &box;
    if (!moov) {
        std::fprintf(stderr, "moov_to_end: no moov in %s\n", argv[1]);
        return 1;
    }
    // Everything behind 'moov' moves forward by its size.
    ShiftOffsets(file, moov->offset + moov->header, moov->offset + moov->size, moov->size);

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    for (const Box &box : top)
        if (&box != moov)
            out.write(reinterpret_cast<const char *>(file.data() + box.offset), static_cast<std::streamsize>(box.size));
    out.write(reinterpret_cast<const char *>(file.data() + moov->offset), static_cast<std::streamsize>(moov->size));
    return out.good() ? 0 : 1;
}
