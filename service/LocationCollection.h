#pragma once
// An ordered collection of shared location records, numbered from 1. "None" is a null
// pointer to a collection (std::shared_ptr<LocationCollection>), distinct from an empty one.

#include "service/KelvoData.h"

#include <memory>
#include <vector>

class LocationCollection final
{
public:
    void Add(KelvoRecord record) { m_items.push_back(std::move(record)); }
    /// Entry number n, 1-based; null when n is out of range.
    KelvoRecord Item(int n) const
    {
        if (n < 1 || n > Count())
            return nullptr;
        return m_items[static_cast<size_t>(n - 1)];
    }
    /// Removes entry number n, 1-based; false when n is out of range.
    bool Remove(int n)
    {
        if (n < 1 || n > Count())
            return false;
        m_items.erase(m_items.begin() + (n - 1));
        return true;
    }
    int Count() const { return static_cast<int>(m_items.size()); }

private:
    std::vector<KelvoRecord> m_items;
};

using LocationCollectionPtr = std::shared_ptr<LocationCollection>;
