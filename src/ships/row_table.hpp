// The map of the ship table and the static cache: rows packed one after another in a vector, found
// through a flat index from MMSI to position. A row costs its own bytes plus 16 of the index,
// where a node-based map costs a heap node per row with its pointer and allocator overhead, and a
// flat map of the rows themselves touches every slot of its spare capacity.
//
// It reads like std::unordered_map: `find`, `at`, `[]`, `emplace`, `erase`, iteration over
// (mmsi, row) pairs. Iteration runs in insertion order, except that erasing a row moves the last
// one into its place. Inserting may move every row (like a vector growing), erasing moves the last
// one: pointers and references are good until the next insert or erase.
#pragma once
#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vx::ships {

template <class V>
class RowTable {
public:
    using key_type = std::int64_t;
    using mapped_type = V;
    using value_type = std::pair<std::int64_t, V>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    using size_type = std::size_t;

    RowTable() = default;
    RowTable(std::initializer_list<value_type> rows) {
        reserve(rows.size());
        for (const auto& r : rows) emplace(r.first, r.second);
    }

    size_type size() const noexcept { return rows_.size(); }
    bool empty() const noexcept { return rows_.empty(); }
    iterator begin() noexcept { return rows_.begin(); }
    iterator end() noexcept { return rows_.end(); }
    const_iterator begin() const noexcept { return rows_.begin(); }
    const_iterator end() const noexcept { return rows_.end(); }

    iterator find(key_type k) {
        auto it = index_.find(k);
        return it == index_.end() ? rows_.end() : rows_.begin() + it->second;
    }
    const_iterator find(key_type k) const {
        auto it = index_.find(k);
        return it == index_.end() ? rows_.end() : rows_.begin() + it->second;
    }
    bool contains(key_type k) const { return index_.contains(k); }
    size_type count(key_type k) const { return index_.contains(k) ? 1 : 0; }
    V& at(key_type k) {
        auto it = find(k);
        if (it == end()) throw std::out_of_range("RowTable::at");
        return it->second;
    }
    const V& at(key_type k) const {
        auto it = find(k);
        if (it == end()) throw std::out_of_range("RowTable::at");
        return it->second;
    }
    V& operator[](key_type k) { return try_emplace(k).first->second; }

    template <class... Args>
    std::pair<iterator, bool> try_emplace(key_type k, Args&&... args) {
        auto [slot, fresh] = index_.try_emplace(k, static_cast<std::uint32_t>(rows_.size()));
        if (!fresh) return {rows_.begin() + slot->second, false};
        try {
            rows_.emplace_back(std::piecewise_construct, std::forward_as_tuple(k),
                               std::forward_as_tuple(std::forward<Args>(args)...));
        } catch (...) {
            index_.erase(slot);
            throw;
        }
        return {rows_.end() - 1, true};
    }
    template <class U>
    std::pair<iterator, bool> emplace(key_type k, U&& v) {
        return try_emplace(k, std::forward<U>(v));
    }
    template <class U>
    std::pair<iterator, bool> insert_or_assign(key_type k, U&& v) {
        auto r = try_emplace(k, std::forward<U>(v));
        if (!r.second) r.first->second = std::forward<U>(v);
        return r;
    }

    // Rows whose key is held already are skipped, as std::unordered_map::insert does.
    template <class It>
    void insert(It first, It last) {
        for (; first != last; ++first) try_emplace(first->first, first->second);
    }

    size_type erase(key_type k) {
        auto it = index_.find(k);
        if (it == index_.end()) return 0;
        const std::uint32_t at = it->second;
        index_.erase(it);
        if (at + 1 != rows_.size()) {
            rows_[at] = std::move(rows_.back());
            index_[rows_[at].first] = at;
        }
        rows_.pop_back();
        return 1;
    }

    // Removes the rows for which pred(pair) holds, keeping the order of the rest; returns how many.
    template <class Pred>
    friend size_type erase_if(RowTable& t, Pred pred) {
        const size_type before = t.rows_.size();
        std::size_t out = 0;
        for (std::size_t i = 0; i < t.rows_.size(); ++i) {
            if (pred(std::as_const(t.rows_[i]))) {
                t.index_.erase(t.rows_[i].first);
                continue;
            }
            if (out != i) {
                t.rows_[out] = std::move(t.rows_[i]);
                t.index_[t.rows_[out].first] = static_cast<std::uint32_t>(out);
            }
            ++out;
        }
        t.rows_.erase(t.rows_.begin() + static_cast<std::ptrdiff_t>(out), t.rows_.end());
        return before - t.rows_.size();
    }

    void clear() noexcept {
        rows_.clear();
        index_.clear();
    }
    void reserve(size_type n) {
        rows_.reserve(n);
        index_.reserve(n);
    }
    // Room for n rows in the vector alone. Its pages are taken only as rows fill them, so a table
    // that will grow to a known ceiling reserves it up front: growing step by step would leave
    // each smaller vector it outgrew to the allocator, which keeps what it does not map.
    void reserve_rows(size_type n) { rows_.reserve(n); }
    // Gives back the spare room of both parts (after a large prune).
    void shrink_to_fit() {
        rows_.shrink_to_fit();
        index_.rehash(0);
    }
    size_type capacity() const noexcept { return rows_.capacity(); }

private:
    std::vector<value_type> rows_;
    boost::unordered_flat_map<key_type, std::uint32_t> index_;
};

}  // namespace vx::ships
