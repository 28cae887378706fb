/*
 * Keeps a table of named byte blocks that static initialisers fill, looks them up by name, and
 * reads one block in order through ResourceStream. The stream holds a pointer into the registered
 * bytes and a position that Next advances and Rewind resets.
 */
#include "toolrun/Resource.h"

#include "shell/Exception.h"

#include <cstring>
#include <vector>

namespace {

// Function-local so that registrations from any static initialiser find it built.
std::vector<Resource> &ResourceTable()
{
    static std::vector<Resource> table;
    return table;
}

} // namespace

void RegisterResource(const Resource &resource)
{
    // Duplicates are kept; FindResource returns the one registered first.
    ResourceTable().push_back(resource);
}

const Resource *FindResource(const QByteArray &name)
{
    // A linear search in registration order.
    for (const Resource &resource : ResourceTable()) {
        if (name.compare(resource.name, Qt::CaseInsensitive) == 0)
            return &resource;
    }
    return nullptr;
}

ResourceStream::ResourceStream(const QByteArray &name) : resource_(FindResource(name))
{
    if (!resource_)
        throw Exception(QStringLiteral("Resource %1 not found").arg(QString::fromLocal8Bit(name)));
}

// The image is part of the mapped executable: nothing to give back.
ResourceStream::~ResourceStream() = default;

const unsigned char *ResourceStream::Next(std::size_t count)
{
    // position_ never exceeds size, so this subtraction cannot wrap; with size 10 and position 8,
    // a count of 3 is over 2 and throws with the position unchanged.
    if (count > resource_->size - position_)
        throw Exception(QStringLiteral("Stream read error"));
    const unsigned char *block = resource_->data + position_;
    position_ += count;
    return block;
}

void ResourceStream::ReadBuffer(void *buffer, std::size_t count)
{
    std::memcpy(buffer, Next(count), count);
}

bool ResourceStream::NextBytesEqual(const void *bytes, std::size_t count)
{
    // The position moves on even when the bytes differ.
    return std::memcmp(Next(count), bytes, count) == 0;
}
