// QVN-1 — loudness compensation
// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace qvn
{
template <typename Set, typename Snapshot>
class DesignExchange;

// Something the audio side hands back through the exchange (design/DesignExchange.h) to be freed by
// the designer: a set, or the linear-phase mode's buffers. It carries the link of the retired list
// itself, so that retiring never allocates.
class Retirable
{
public:
    Retirable() = default;
    virtual ~Retirable() = default;

    Retirable (const Retirable&) = delete;
    Retirable& operator= (const Retirable&) = delete;

private:
    template <typename, typename>
    friend class DesignExchange;

    Retirable* nextRetired = nullptr;
};
} // namespace qvn
