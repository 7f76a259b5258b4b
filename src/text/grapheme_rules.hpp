// The UAX #29 rules for extended grapheme clusters, compiled into a small automaton over the
// break classes of grapheme_data.hpp. The rules are written once, as plain functions of the
// left context and the next class; the automaton is built from them at compile time.
#pragma once

#include <array>
#include <cstdint>

#include "text/grapheme_data.hpp"

namespace velkari::text::grapheme_rules {

using C = BreakClass;

// How much of the conjunct pattern of GB9c ends at the current code point:
// consonant = InCB=Consonant [InCB=Extend]*, linked = the same with at least one InCB=Linker.
enum class Conjunct : std::uint8_t { none, consonant, linked };

// Everything the rules look at to the left of a possible break. Fields that no rule can use
// after `last` are kept at their defaults, so equal situations compare equal.
struct Context {
    BreakClass last = C::control;  // at the start of a text nothing joins, as after a control
    Conjunct conjunct = Conjunct::none;
    bool pictographic = false;  // last ends Extended_Pictographic Extend* (or that and one ZWJ)
    bool odd_regional = false;  // last ends an odd-length run of regional indicators

    constexpr bool operator==(const Context&) const = default;
};

constexpr bool is_control(C c) { return c == C::control || c == C::cr || c == C::lf; }
constexpr bool is_extend(C c) {  // Grapheme_Cluster_Break=Extend
    return c == C::extend || c == C::conjunct_extend || c == C::conjunct_linker;
}

// Whether `next` stays in the cluster that `before` ends. The rules apply in order; the first
// that matches decides.
constexpr bool joins(const Context& before, C next) {
    const C last = before.last;
    if (last == C::cr && next == C::lf) return true;                     // GB3
    if (is_control(last) || is_control(next)) return false;              // GB4, GB5
    if (last == C::hangul_l && (next == C::hangul_l || next == C::hangul_v ||
                                next == C::hangul_lv || next == C::hangul_lvt)) {
        return true;                                                     // GB6
    }
    if ((last == C::hangul_lv || last == C::hangul_v) &&
        (next == C::hangul_v || next == C::hangul_t)) {
        return true;                                                     // GB7
    }
    if ((last == C::hangul_lvt || last == C::hangul_t) && next == C::hangul_t) return true;  // GB8
    if (is_extend(next) || next == C::zwj) return true;                 // GB9
    if (next == C::spacing_mark) return true;                            // GB9a
    if (last == C::prepend) return true;                                 // GB9b
    // GB9c: Consonant [Extend Linker]* Linker [Extend Linker]* x Consonant (InCB values)
    if (next == C::conjunct_consonant && before.conjunct == Conjunct::linked) return true;
    // GB11: ExtPict Extend* ZWJ x ExtPict
    if (last == C::zwj && next == C::pictographic && before.pictographic) return true;
    // GB12, GB13: regional indicators pair up from the left
    if (last == C::regional_indicator && next == C::regional_indicator && before.odd_regional) {
        return true;
    }
    return false;                                                        // GB999
}

// The context after `next`, whether or not it joined. A cluster break never needs a reset:
// every pattern above is made of code points that join each other, so a context that spans a
// break has already fallen back to what a fresh start would give.
constexpr Context after(const Context& before, C next) {
    Context context;
    context.last = next;
    if (next == C::conjunct_consonant) {
        context.conjunct = Conjunct::consonant;
    } else if (next == C::conjunct_extend || next == C::zwj) {
        context.conjunct = before.conjunct;
    } else if (next == C::conjunct_linker && before.conjunct != Conjunct::none) {
        context.conjunct = Conjunct::linked;
    }
    if (next == C::pictographic) {
        context.pictographic = true;
    } else if (is_extend(next) || next == C::zwj) {
        // Extend* may follow the pictograph, one ZWJ may close the run, nothing after the ZWJ
        context.pictographic = before.pictographic && before.last != C::zwj;
    }
    context.odd_regional = next == C::regional_indicator &&
                           !(before.last == C::regional_indicator && before.odd_regional);
    return context;
}

inline constexpr int max_states = 64;
inline constexpr int row_stride = 32;  // a power of two, so that finding a row is a shift
static_assert(break_class_count <= row_stride);
inline constexpr std::uint8_t break_before = 0x80;  // set in a transition whose class starts a cluster

// transitions[state][class]: the next state, with `break_before` set when the class does not
// join. State 0 is the start of a text.
struct Automaton {
    std::array<std::array<std::uint8_t, row_stride>, max_states> transitions{};
    int states = 0;
};

constexpr Automaton build_automaton() {
    std::array<Context, max_states> contexts{};
    Automaton automaton;
    automaton.states = 1;
    for (int state = 0; state < automaton.states; ++state) {
        for (int c = 0; c < break_class_count; ++c) {
            const auto next = static_cast<BreakClass>(c);
            const Context reached = after(contexts[state], next);
            int target = 0;
            while (target < automaton.states && !(contexts[target] == reached)) ++target;
            if (target == automaton.states) {
                if (target == max_states) throw "more contexts than max_states";
                contexts[automaton.states++] = reached;
            }
            automaton.transitions[state][c] = static_cast<std::uint8_t>(
                target | (joins(contexts[state], next) ? 0 : break_before));
        }
    }
    return automaton;
}

inline constexpr Automaton automaton = build_automaton();

}  // namespace velkari::text::grapheme_rules
