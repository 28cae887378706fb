#pragma once

// The program's own resources: named blocks of bytes linked into the
// executable (the tool image is the one that matters). Each image registers
// itself at start-up; see quenlow_embed_tool_image in EmbedToolImage.cmake.

#include <QByteArray>
#include <cstddef>

struct Resource
{
    const char *name = nullptr;
    const unsigned char *data = nullptr;
    std::size_t size = 0;
};

// Adds a resource to the program's table. Called from static initialisers.
void RegisterResource(const Resource &resource);

// The resource whose name equals `name` without regard to case, or nullptr.
const Resource *FindResource(const QByteArray &name);

// Registers a resource when the object is constructed; one such object lives
// in the generated source of every embedded image.
struct ResourceRegistration
{
    ResourceRegistration(const char *name, const unsigned char *begin, const unsigned char *end)
    {
        RegisterResource({name, begin, std::size_t(end - begin)});
    }
};

// A read-only stream over one resource. Opening it finds the resource or
// throws "Resource %s not found"; destroying it releases the resource.
class ResourceStream
{
public:
    explicit ResourceStream(const QByteArray &name);
    ~ResourceStream();
    ResourceStream(const ResourceStream &) = delete;
    ResourceStream &operator=(const ResourceStream &) = delete;

    std::size_t Size() const { return resource_->size; }

    // Copies exactly `count` bytes into `buffer` and moves on, or throws
    // "Stream read error" when fewer are left.
    void ReadBuffer(void *buffer, std::size_t count);

    // Whether the next `count` bytes equal those of `bytes`; moves on past
    // them either way, or throws "Stream read error" when fewer are left.
    // Compares in place: nothing is copied.
    bool NextBytesEqual(const void *bytes, std::size_t count);

    // Back to the first byte.
    void Rewind() { position_ = 0; }

private:
    // The next `count` bytes, moving on past them; throws when fewer are left.
    const unsigned char *Next(std::size_t count);

    const Resource *resource_;
    std::size_t position_ = 0;
};
