#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <streambuf>
#include <string_view>

namespace HV {

// Text built in memory of its own, appended to directly or through a stream
// that has it as its buffer. A writer may take room for a piece, fill it and
// keep what it wrote, without the bytes being written twice.
class TextBuffer : public std::streambuf {
public:
    explicit TextBuffer(std::size_t room = 256);
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    void append(const char* data, std::size_t size)
    {
        if (size == 0) // an empty view may have no memory at all
            return;
        std::memcpy(room(size), data, size);
        m_next += size;
    }
    void append(std::string_view text) { append(text.data(), text.size()); }
    // At least size bytes to write to after the text; grew() keeps the
    // written ones.
    char* room(std::size_t size)
    {
        if (size > static_cast<std::size_t>(m_end - m_next))
            grow(size);
        return m_next;
    }
    void grew(char* end) { m_next = end; }

    const char* data() const { return m_memory.get(); }
    std::size_t size() const { return static_cast<std::size_t>(m_next - m_memory.get()); }
    bool empty() const { return m_next == m_memory.get(); }
    std::size_t capacity() const { return static_cast<std::size_t>(m_end - m_memory.get()); }
    std::string_view text() const { return {data(), size()}; }

    void clear() { m_next = m_memory.get(); }
    // Empties the text; memory beyond room is given back.
    void clearTo(std::size_t room);
    void reserve(std::size_t room);
    void swap(TextBuffer& other) noexcept;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;

private:
    void grow(std::size_t size);

    std::unique_ptr<char[]> m_memory;
    char* m_next = nullptr;
    char* m_end = nullptr;
};

} // namespace HV
