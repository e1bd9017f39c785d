// Fixed-size working storage that is not initialised. An array of
// std::complex is zeroed on construction (its default constructor sets both
// parts), and at the kernels' fixed sizes (kMaxOrder) that zeroing costs more
// than the arithmetic on the few elements a call uses. Every kernel writes
// an element before it reads it.
#pragma once

#include <cstddef>
#include <type_traits>

namespace velmora::kernels {

template <typename T, std::size_t N>
class Scratch {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "scratch elements are created by writing them");

public:
    Scratch() {}
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    T* data() { return storage_.values; }
    const T* data() const { return storage_.values; }
    T& operator[](std::size_t i) { return storage_.values[i]; }
    const T& operator[](std::size_t i) const { return storage_.values[i]; }

private:
    // A union member is not initialised unless its constructor says so,
    // which leaves the values as they are without storing them as bytes.
    union Values {
        Values() {}
        T values[N];
    } storage_;
};

}  // namespace velmora::kernels
