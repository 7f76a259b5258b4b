"""Special tokens: texts such as "<|endoftext|>" that stand for one id of their own, stored in the
model file itself as `unicode_lookup` entries keyed by the text (with `lookup` holding its bytes, so
that every decoder gives the text back).

No single grapheme cluster is such a text, so the module's `encode`, which looks clusters up one
by one, never produces their ids and loads such a model unchanged. The tools' encoders recognise a
special text only where the caller allows it; elsewhere it is ordinary text.
"""

from __future__ import annotations

import os
import re
from collections.abc import Collection, Iterable, Mapping
from typing import TYPE_CHECKING, Any

from .errors import SpecialTokenError

if TYPE_CHECKING:
    from .model import Model

__all__ = ["SETTINGS_PREFIX", "SpecialTokenError", "add_special_tokens", "is_special_key",
           "special_tokens_of"]

# Keys that begin so are the model's own settings (mapped to the oov id), never special tokens.
SETTINGS_PREFIX = "\x00velkari:"
OOV_KEY = "oov"
ID_LIMIT = 1 << 16


def _cluster_count(text: str) -> int:
    from ._native import cluster_lengths

    return len(cluster_lengths(text))


def is_special_key(key: str) -> bool:
    """Whether a `unicode_lookup` key is a special token: a text that is not one grapheme cluster
    (nor empty), other than "oov" and the settings keys."""
    if not key or key == OOV_KEY or key.startswith(SETTINGS_PREFIX):
        return False
    return len(key) > 1 and _cluster_count(key) > 1  # one code point is always one cluster


def special_tokens_of(unicode_lookup: Mapping[str, int]) -> dict[str, int]:
    """The special tokens of a model's `unicode_lookup`, text to id, in the order of their ids (the
    map's own order is the file's, which differs between writers)."""
    return dict(sorted(((key, token_id) for key, token_id in unicode_lookup.items()
                        if is_special_key(key)), key=lambda item: (item[1], item[0])))


def _wanted(tokens: Iterable[str] | Mapping[str, int]) -> list[tuple[str, int | None]]:
    """(text, the id the caller names or None), checked for type and range, in the caller's order."""
    if isinstance(tokens, (str, bytes)):
        raise TypeError("tokens must be a list of texts or a mapping of text to id, "
                        f"not a {type(tokens).__name__}")
    if isinstance(tokens, Mapping):
        pairs: list[tuple[Any, Any]] = list(tokens.items())
    else:
        pairs = [(text, None) for text in tokens]
    seen: set[str] = set()
    wanted: list[tuple[str, int | None]] = []
    for text, token_id in pairs:
        if not isinstance(text, str):
            raise TypeError(f"a special token is a str, not {type(text).__name__} ({text!r})")
        if token_id is not None:
            if isinstance(token_id, bool) or not isinstance(token_id, int):
                raise TypeError(f"the id of special token {text!r} must be an int, "
                                f"not {type(token_id).__name__}")
            if not 0 <= token_id < ID_LIMIT:
                raise SpecialTokenError(f"the id {token_id} of special token {text!r} is out of "
                                        f"range: ids are 16-bit, 0 to {ID_LIMIT - 1}")
        if text in seen:
            raise SpecialTokenError(f"special token {text!r} is given twice")
        seen.add(text)
        wanted.append((text, token_id))
    return wanted


def _refusal(text: str, unicode_lookup: Mapping[str, int]) -> str | None:
    """Why `text` cannot become a special token of a model with this `unicode_lookup`, or None."""
    if not text:
        return "a special token cannot be empty"
    if text.startswith(SETTINGS_PREFIX):
        return f"special token {text!r} begins with {SETTINGS_PREFIX!r}, which marks the model's settings"
    if text == OOV_KEY:
        return 'special token "oov" is the name of the out-of-vocabulary token'
    if text in unicode_lookup:
        return f"special token {text!r} is already in the model, with id {unicode_lookup[text]}"
    if _cluster_count(text) == 1:
        return (f"special token {text!r} is a single grapheme cluster, which the encoders take as "
                f"ordinary text: a special token needs at least two")
    return None


def add_special_tokens(model_path: str | os.PathLike[str], target_path: str | os.PathLike[str],
                       tokens: Iterable[str] | Mapping[str, int]) -> "Model":
    """Writes the model at `model_path` with special tokens added to `target_path` and returns
    the new model.

    `tokens` is a list of texts, which take the lowest ids the model does not use, in order, or a
    mapping of text to the id it must have. A text must not be empty, a single grapheme cluster
    (which encodes as ordinary text), "oov", a settings key (beginning with "\\x00velkari:") or
    already a key of the model; a named id must be 16-bit and unused. Anything refused raises
    SpecialTokenError (TypeError for a wrong type) and writes nothing. The file is written whole
    or not at all, and never over an existing file (FileExistsError), the source included.
    """
    from .files import write_atomically
    from .model import Model
    from .modelfile import pack_model

    wanted = _wanted(tokens)
    if not wanted:
        raise SpecialTokenError("no special tokens given")
    source = Model(model_path)
    maps = _maps_of(source)
    for text, _ in wanted:
        reason = _refusal(text, maps.unicode_lookup)
        if reason is not None:
            raise SpecialTokenError(reason)

    used = set(maps.lookup) | set(maps.unicode_lookup.values())
    for pair, merged in maps.merges.items():
        used.update(pair)
        used.add(merged)
    for text, token_id in wanted:
        if token_id is not None and token_id in used:
            raise SpecialTokenError(f"the id {token_id} of special token {text!r} is already "
                                    "taken in the model")
        if token_id is not None:
            used.add(token_id)
    free = (token_id for token_id in range(ID_LIMIT) if token_id not in used)
    assigned: dict[str, int] = {}
    for text, token_id in wanted:
        if token_id is None:
            token_id = next(free, None)
            if token_id is None:
                raise SpecialTokenError(f"the model has no free id left for special token {text!r}: "
                                        f"all {ID_LIMIT} are taken")
        assigned[text] = token_id

    lookup: dict[int, bytes | str] = dict(maps.lookup)
    unicode_lookup = dict(maps.unicode_lookup)
    for text, token_id in assigned.items():
        lookup[token_id] = text
        unicode_lookup[text] = token_id
    data = pack_model(lookup, maps.merges, unicode_lookup)
    write_atomically(target_path, data)
    return Model.from_bytes(data, os.fspath(target_path))


def _maps_of(model: "Model") -> Any:
    """The three maps of a model handle (lookup, merges, unicode_lookup)."""
    return model._maps()


class Splitter:
    """Cuts texts at the special tokens a caller allows: the leftmost match first, the longest of
    those that start there."""

    def __init__(self, allowed: Mapping[str, int]) -> None:
        self.ids = dict(allowed)
        self.texts = tuple(sorted(self.ids, key=lambda text: (-len(text), text)))
        self.pattern = re.compile("|".join(map(re.escape, self.texts))) if self.texts else None

    def occurs(self, text: str) -> bool:
        """Whether an allowed text occurs in `text`: a few substring searches (memchr-fast), so
        that a text without any costs about what it costs without allowed_special."""
        for special in self.texts:
            if special in text:
                return True
        return False

    def split(self, text: str) -> tuple[list[str], list[int], list[tuple[int, int]]]:
        """(parts, the special ids between them, each part's (start, end) in the text): one part
        more than ids, parts possibly empty; special i spans from the end of part i to the start
        of part i + 1."""
        if self.pattern is None or not self.occurs(text):
            return [text], [], [(0, len(text))]
        parts, ids, bounds = [], [], []
        position = 0
        for match in self.pattern.finditer(text):
            parts.append(text[position:match.start()])
            bounds.append((position, match.start()))
            ids.append(self.ids[match.group()])
            position = match.end()
        parts.append(text[position:])
        bounds.append((position, len(text)))
        return parts, ids, bounds


def allowed_tokens(specials: Mapping[str, int],
                   allowed_special: Collection[str] | str | None) -> dict[str, int]:
    """The special tokens a caller allows, text to id: None allows none, "all" every one of the
    model, a collection those named (each must be one of the model's)."""
    if allowed_special is None:
        return {}
    if isinstance(allowed_special, str):
        if allowed_special == "all":
            return dict(specials)
        raise TypeError('allowed_special must be None, "all" or a collection of texts, '
                        f"not the str {allowed_special!r}")
    allowed: dict[str, int] = {}
    for text in allowed_special:
        if text not in specials:
            raise SpecialTokenError(f"the model has no special token {text!r}"
                                    + _listing(specials))
        allowed[text] = specials[text]
    return allowed


def _listing(specials: Mapping[str, int]) -> str:
    if not specials:
        return " (it has none)"
    return " (it has " + ", ".join(repr(text) for text in specials) + ")"


def check_special(specials: Mapping[str, int], text: str) -> int:
    """The id of special token `text`; SpecialTokenError naming the model's special tokens for a
    text that is not one."""
    try:
        return specials[text]
    except KeyError:
        raise SpecialTokenError(f"the model has no special token {text!r}" + _listing(specials)) from None

