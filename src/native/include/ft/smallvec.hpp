// A vector whose first N elements live inside the object itself: the one-term polynomials
// that substitution makes for every leaf of every term need no allocation.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace ft {

template <class T, size_t N> class SmallVec {
    static_assert(N > 0, "SmallVec keeps at least one element inline");
    static_assert(std::is_nothrow_move_constructible<T>::value,
                  "SmallVec moves its elements when it grows");

  public:
    SmallVec() noexcept = default;
    SmallVec(const SmallVec &o) {
        reserve(o.size_);
        std::uninitialized_copy(o.begin(), o.end(), data_);
        size_ = o.size_;
    }
    SmallVec(SmallVec &&o) noexcept { take(o); }
    SmallVec &operator=(const SmallVec &o) {
        if (this != &o) {
            SmallVec copy(o);
            *this = std::move(copy);
        }
        return *this;
    }
    SmallVec &operator=(SmallVec &&o) noexcept {
        if (this != &o) {
            clear();
            release();
            take(o);
        }
        return *this;
    }
    ~SmallVec() {
        clear();
        release();
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    size_t capacity() const noexcept { return cap_; }
    T *data() noexcept { return data_; }
    const T *data() const noexcept { return data_; }
    T &operator[](size_t i) noexcept { return data_[i]; }
    const T &operator[](size_t i) const noexcept { return data_[i]; }
    T *begin() noexcept { return data_; }
    T *end() noexcept { return data_ + size_; }
    const T *begin() const noexcept { return data_; }
    const T *end() const noexcept { return data_ + size_; }
    T &back() noexcept { return data_[size_ - 1]; }

    void reserve(size_t n) {
        if (n > cap_)
            move_to(n);
    }
    void push_back(T &&v) {
        if (size_ == cap_)
            move_to(std::max(cap_ * 2, size_ + 1));
        new (data_ + size_) T(std::move(v));
        ++size_;
    }
    void push_back(const T &v) {
        T copy(v); // `v` may be one of ours, which growing moves
        push_back(std::move(copy));
    }
    // Appends n elements copied from `first` (which may point into this vector).
    void append(const T *first, size_t n) {
        if (size_ + n > cap_) {
            const bool inside = first >= data_ && first < data_ + size_;
            const size_t at = inside ? (size_t)(first - data_) : 0;
            move_to(std::max(cap_ * 2, size_ + n));
            if (inside)
                first = data_ + at;
        }
        if (std::is_trivially_copyable<T>::value && n <= 4) {
            // the usual keys of one or two ids: no call for a few words
            for (size_t i = 0; i < n; ++i)
                new (data_ + size_ + i) T(first[i]);
        } else {
            std::uninitialized_copy(first, first + n, data_ + size_);
        }
        size_ += n;
    }
    // Drops the elements from position n on (n <= size()).
    void truncate(size_t n) noexcept {
        std::destroy(data_ + n, data_ + size_);
        size_ = n;
    }
    void clear() noexcept {
        std::destroy(data_, data_ + size_);
        size_ = 0;
    }
    // Gives back the room beyond the elements (inline again when they fit there).
    void shrink_to_fit() {
        if (data_ != inline_data() && cap_ > size_)
            move_to(size_);
    }

  private:
    T *inline_data() noexcept { return reinterpret_cast<T *>(inline_); }

    // Moves the elements into storage for `n` (>= size_) elements: inline when they fit.
    void move_to(size_t n) {
        T *to = n <= N ? inline_data() : static_cast<T *>(std::malloc(n * sizeof(T)));
        if (!to)
            throw std::bad_alloc();
        if (to == data_)
            return;
        std::uninitialized_move(data_, data_ + size_, to);
        std::destroy(data_, data_ + size_);
        release();
        data_ = to;
        cap_ = n <= N ? N : n;
    }
    void release() noexcept {
        if (data_ != inline_data())
            std::free(data_);
        data_ = inline_data();
        cap_ = N;
    }
    // Takes the elements of `o` (left empty); this one holds none and no storage.
    void take(SmallVec &o) noexcept {
        if (o.data_ == o.inline_data()) {
            std::uninitialized_move(o.data_, o.data_ + o.size_, data_);
            size_ = o.size_;
            o.clear();
            return;
        }
        data_ = o.data_;
        size_ = o.size_;
        cap_ = o.cap_;
        o.data_ = o.inline_data();
        o.size_ = 0;
        o.cap_ = N;
    }

    alignas(T) unsigned char inline_[N * sizeof(T)];
    T *data_ = inline_data();
    size_t size_ = 0;
    size_t cap_ = N;
};

} // namespace ft
