// Bounded reading of DWARF data: every read past the end fails, whatever a
// damaged section claims.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace whereat {

// Values read in place: for the line-number program, which works on
// pointers (they stay in registers) and decides itself what to keep out of
// its loop, and for DwarfReader.
struct Decoded {
    const std::uint8_t *next;  // null when the value runs off the end
    std::uint64_t value;
};

inline Decoded decode_uleb(const std::uint8_t *at, const std::uint8_t *end)
{
    std::uint64_t value = 0;
    for (unsigned shift = 0; at != end; shift += 7) {
        std::uint8_t byte = *at++;
        if (shift < 64) {
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        }
        if ((byte & 0x80) == 0) {
            return {at, value};
        }
    }
    return {nullptr, 0};
}

inline Decoded decode_sleb(const std::uint8_t *at, const std::uint8_t *end)
{
    std::uint64_t value = 0;
    for (unsigned shift = 0; at != end; shift += 7) {
        std::uint8_t byte = *at++;
        if (shift < 64) {
            value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
        }
        if ((byte & 0x80) == 0) {
            if (shift + 7 < 64 && (byte & 0x40) != 0) {
                value |= ~std::uint64_t{0} << (shift + 7);
            }
            return {at, value};
        }
    }
    return {nullptr, 0};
}

// `size` bytes (at most 8), known to be there.
inline std::uint64_t decode_fixed(const std::uint8_t *at, std::size_t size, bool big_endian)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        std::size_t byte = big_endian ? i : size - 1 - i;
        value = (value << 8) | at[byte];
    }
    return value;
}

class DwarfReader {
public:
    DwarfReader(std::span<const std::uint8_t> data, bool big_endian)
        : data_(data), big_endian_(big_endian)
    {
    }

    bool skip(std::uint64_t count)
    {
        if (count > data_.size() - at_) {
            return false;
        }
        at_ += count;
        return true;
    }

    bool seek(std::uint64_t offset)
    {
        if (offset > data_.size()) {
            return false;
        }
        at_ = offset;
        return true;
    }

    std::optional<std::uint8_t> byte()
    {
        if (at_ == data_.size()) {
            return std::nullopt;
        }
        return data_[at_++];
    }

    std::optional<std::uint64_t> fixed(std::size_t size)
    {
        if (size > 8 || size > data_.size() - at_) {
            return std::nullopt;
        }
        std::uint64_t value = decode_fixed(data_.data() + at_, size, big_endian_);
        at_ += size;
        return value;
    }

    std::optional<std::uint64_t> uleb()
    {
        if (at_ < data_.size() && data_[at_] < 0x80) {
            return data_[at_++];
        }
        // decode_uleb's loop, on the index: through the pointers and back
        // costs the entries' reads (-i) a quarter per cent more.
        std::uint64_t value = 0;
        for (unsigned shift = 0; at_ < data_.size(); shift += 7) {
            std::uint8_t byte = data_[at_++];
            if (shift < 64) {
                value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            }
            if ((byte & 0x80) == 0) {
                return value;
            }
        }
        return std::nullopt;
    }

    std::optional<std::int64_t> sleb()
    {
        Decoded decoded = decode_sleb(data_.data() + at_, data_.data() + data_.size());
        if (decoded.next == nullptr) {
            // A value that runs off the end leaves nothing more to read.
            at_ = data_.size();
            return std::nullopt;
        }
        at_ = static_cast<std::size_t>(decoded.next - data_.data());
        return static_cast<std::int64_t>(decoded.value);
    }

    // A null-terminated string in place.
    std::optional<std::string_view> string()
    {
        if (at_ >= data_.size()) {
            return std::nullopt;
        }
        const void *end = std::memchr(data_.data() + at_, 0, data_.size() - at_);
        if (end == nullptr) {
            return std::nullopt;
        }
        auto length =
            static_cast<std::size_t>(static_cast<const std::uint8_t *>(end) - (data_.data() + at_));
        std::string_view text(reinterpret_cast<const char *>(data_.data() + at_), length);
        at_ += length + 1;
        return text;
    }

    bool at_end() const { return at_ == data_.size(); }
    std::size_t position() const { return at_; }
    std::size_t size() const { return data_.size(); }
    bool big_endian() const { return big_endian_; }
    std::span<const std::uint8_t> bytes(std::size_t from, std::size_t to) const
    {
        return data_.subspan(from, to - from);
    }

private:
    std::span<const std::uint8_t> data_;
    bool big_endian_;
    std::size_t at_ = 0;
};

// The null-terminated string at `offset` of a string section.
inline std::optional<std::string_view> string_at(std::span<const std::uint8_t> section,
                                                 std::uint64_t offset)
{
    DwarfReader reader(section, false);
    if (!reader.seek(offset)) {
        return std::nullopt;
    }
    return reader.string();
}

}  // namespace whereat
