#pragma once

#include <streambuf>
#include <string>

namespace HV {

// A stream buffer that appends what is written to a string it is given.
class StringBuffer : public std::streambuf {
public:
    explicit StringBuffer(std::string& text)
        : m_text(&text)
    {
    }
    // What is written from now on goes to text.
    void target(std::string& text) { m_text = &text; }

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            m_text->push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        m_text->append(data, static_cast<std::size_t>(size));
        return size;
    }

private:
    std::string* m_text;
};

} // namespace HV
