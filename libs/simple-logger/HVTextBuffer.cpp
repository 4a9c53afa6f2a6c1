/*
 * Grows and empties the buffer's own array and routes stream writes into append. The text runs
 * from the array's start to m_next and the free room up to m_end, so each step that replaces the
 * array resets both pointers.
 */
#include "HVTextBuffer.h"

#include <algorithm>
#include <utility>

namespace HV {

// A room of 0 still allocates one byte, so data() is never null.
TextBuffer::TextBuffer(std::size_t room)
    : m_memory(new char[std::max<std::size_t>(room, 1)])
    , m_next(m_memory.get())
    , m_end(m_memory.get() + std::max<std::size_t>(room, 1))
{
}

void TextBuffer::clearTo(std::size_t room)
{
    // Only shrinks: memory of room bytes or fewer is kept.
    if (capacity() > room) {
        m_memory.reset(new char[std::max<std::size_t>(room, 1)]);
        m_end = m_memory.get() + std::max<std::size_t>(room, 1);
    }
    m_next = m_memory.get();
}

void TextBuffer::reserve(std::size_t room)
{
    if (room > capacity())
        grow(room - size());
}

void TextBuffer::swap(TextBuffer& other) noexcept
{
    std::swap(m_memory, other.m_memory);
    std::swap(m_next, other.m_next);
    std::swap(m_end, other.m_end);
}

void TextBuffer::grow(std::size_t size)
{
    const std::size_t used = this->size();
    // At least doubles: capacity 256, 250 used, 100 asked gives max(512, 350) = 512.
    const std::size_t room = std::max(2 * capacity(), used + size);
    std::unique_ptr<char[]> memory(new char[room]);
    // Only the used bytes are copied.
    std::memcpy(memory.get(), m_memory.get(), used);
    m_memory = std::move(memory);
    m_next = m_memory.get() + used;
    m_end = m_memory.get() + room;
}

TextBuffer::int_type TextBuffer::overflow(int_type c)
{
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char character = traits_type::to_char_type(c);
        append(&character, 1);
    }
    return traits_type::not_eof(c);
}

std::streamsize TextBuffer::xsputn(const char* data, std::streamsize size)
{
    append(data, static_cast<std::size_t>(size));
    return size;
}

} // namespace HV
