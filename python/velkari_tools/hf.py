"""A tokenizer for `transformers` code: VelkariTokenizer, a slow tokenizer over a velkari model
(pip install ".[hf]").

    from velkari_tools.hf import VelkariTokenizer
    tokenizer = VelkariTokenizer("tokenizer", eos_token="<|endoftext|>", pad_token="<pad>")
    batch = tokenizer(["a text", "another"], padding=True, return_tensors="np")
    tokenizer.save_pretrained("my-tokenizer")      # the model file and its settings
    VelkariTokenizer.from_pretrained("my-tokenizer")
    AutoTokenizer.from_pretrained("my-tokenizer")  # once this module is imported, or with
                                                   # trust_remote_code=True without it

Texts are encoded with the model's default (rank-order) encoding; a batch goes to the native
threaded call in one go. Every special token of the model (velkari_tools.add_special_tokens) is a
special token here, recognised in the text as transformers tokenizers recognise theirs
(`split_special_tokens=True` makes them ordinary text); the keywords name which is `eos_token`,
`pad_token` and so on, and must name special tokens the model has.

A token's string (what `tokenize` and `convert_ids_to_tokens` give) is its bytes shown as
velkari_tools.modelfile.escape_token shows them; a special token is its text. Strings are unique
per id: where two ids hold the same bytes (learned in two training chunks), the higher id's string
ends in "\\x00" and the id.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

try:
    from transformers import AddedToken, AutoConfig, AutoTokenizer, PretrainedConfig, PreTrainedTokenizer
    from transformers.tokenization_utils_base import BatchEncoding, PaddingStrategy, TruncationStrategy
except ImportError as error:  # pragma: no cover - the message is the point
    raise ImportError("velkari_tools.hf needs transformers: pip install \"velkari[hf]\" "
                      f"(or pip install transformers) ({error})") from error

from .errors import SpecialTokenError
from .model import Model
from .modelfile import escape_token

__all__ = ["MODEL_FILE_NAME", "VelkariConfig", "VelkariTokenizer"]

MODEL_FILE_NAME = "velkari.model"
# What save_pretrained writes beside the model file so that AutoTokenizer finds this class
# without an import, given trust_remote_code=True: a module that only imports it.
_REMOTE_CODE_NAME = "tokenization_velkari.py"
_REMOTE_CODE = '''"""Loads velkari_tools.hf.VelkariTokenizer (pip install "velkari[hf]")."""
from velkari_tools.hf import VelkariTokenizer

__all__ = ["VelkariTokenizer"]
'''


class VelkariConfig(PretrainedConfig):
    """A configuration of model type "velkari", holding nothing: transformers registers a
    tokenizer class for AutoTokenizer only together with a configuration class."""

    model_type = "velkari"


class VelkariTokenizer(PreTrainedTokenizer):
    """A transformers slow tokenizer over a velkari model file.

    `VelkariTokenizer(model_file, eos_token=..., pad_token=..., ...)`: the keywords of special
    tokens (bos_token, eos_token, unk_token, sep_token, pad_token, cls_token, mask_token) name
    special tokens of the model (SpecialTokenError for a text that is not one); any other keyword
    goes to PreTrainedTokenizer (model_max_length, padding_side, special_tokens_pattern="eos" to
    end every sequence with eos_token, ...). `tokenizer.model` is the velkari_tools.Model, for
    what transformers has no call for (count, truncate, spans of the ids).
    """

    vocab_files_names = {"model_file": MODEL_FILE_NAME}
    model_input_names = ["input_ids", "attention_mask"]

    def __init__(self, model_file: str | os.PathLike[str], **kwargs: Any) -> None:
        self.model_file = os.fspath(model_file)
        self.model = Model(model_file)
        specials = self.model.special_tokens
        for name in self.SPECIAL_TOKENS_ATTRIBUTES:
            value = kwargs.get(name)
            if value is not None and str(value) not in specials:
                raise SpecialTokenError(f"{name}={str(value)!r} is not a special token of the model "
                                        + _has(specials))
        named = {str(kwargs[name]) for name in self.SPECIAL_TOKENS_ATTRIBUTES if kwargs.get(name)}
        extra = [str(token) for token in kwargs.pop("extra_special_tokens", None) or []]
        extra += [text for text in specials if text not in named and text not in extra]
        kwargs["extra_special_tokens"] = [AddedToken(text, special=True, normalized=False)
                                          if text in specials else text for text in extra]
        kwargs.setdefault("clean_up_tokenization_spaces", False)
        self._names, self._ids = _token_names(self.model, specials)
        super().__init__(**kwargs)

    # --- the vocabulary ---------------------------------------------------------------------

    @property
    def vocab_size(self) -> int:
        """The model's highest id + 1, special tokens included: the size of an embedding that
        takes every id (the number of ids, unless the ids have gaps)."""
        return max(self._names) + 1 if self._names else 0

    def get_vocab(self) -> dict[str, int]:
        """Each id's token string, string to id, with a placeholder ("\x00unused" and the id)
        for each id below the highest that the model does not hold: transformers gives a token
        added with add_tokens the id len(get_vocab()), which must be free."""
        vocab = dict(self._ids)
        for token_id in range(self.vocab_size):
            if token_id not in self._names:
                vocab[f"\x00unused{token_id}"] = token_id
        vocab.update(getattr(self, "_added_tokens_encoder", {}))
        return vocab

    def _convert_token_to_id(self, token: str) -> int:
        try:
            return self._ids[token]
        except KeyError:
            raise KeyError(f"the model holds no token {token!r}") from None

    def _convert_id_to_token(self, index: int) -> str:
        try:
            return self._names[index]
        except KeyError:
            raise KeyError(f"the model holds no token {index}") from None

    def _tokenize(self, text: str, **kwargs: Any) -> list[str]:
        return [self._names[token_id] for token_id in self.model.encode(text)]

    def convert_tokens_to_string(self, tokens: list[str]) -> str:
        """The text of token strings, their bytes joined and read as UTF-8 (as `decode` reads
        ids)."""
        return self.model.decode([self._convert_token_to_id(token) for token in tokens])

    # --- encoding: whole texts to ids, a batch in one native call -----------------------------

    def _allowed_special(self, split_special_tokens: bool) -> set[str] | None:
        if split_special_tokens:
            return None
        specials = self.model.special_tokens
        return {text for text in self._added_tokens_encoder if text in specials} or None

    def _model_ids(self, texts: list[str], split_special_tokens: bool) -> list[list[int]]:
        return self.model.encode_batch(texts, allowed_special=self._allowed_special(split_special_tokens))

    def _encode_plus(self, text: Any, text_pair: Any = None,  # type: ignore[override]
                     add_special_tokens: bool = True,
                     padding_strategy: PaddingStrategy = PaddingStrategy.DO_NOT_PAD,
                     truncation_strategy: TruncationStrategy = TruncationStrategy.DO_NOT_TRUNCATE,
                     max_length: int | None = None, stride: int = 0, is_split_into_words: bool = False,
                     pad_to_multiple_of: int | None = None, padding_side: str | None = None,
                     return_tensors: Any = None, return_token_type_ids: bool | None = None,
                     return_attention_mask: bool | None = None, return_overflowing_tokens: bool = False,
                     return_special_tokens_mask: bool = False, return_length: bool = False,
                     verbose: bool = True, **kwargs: Any) -> BatchEncoding:
        split_special_tokens = kwargs.pop("split_special_tokens", self.split_special_tokens)
        if "return_offsets_mapping" in kwargs:
            if kwargs.pop("return_offsets_mapping"):
                # transformers' own slow tokenizers leave the key out without a word
                raise NotImplementedError(
                    "VelkariTokenizer is a slow tokenizer and gives no offset_mapping; each id's "
                    "span is in tokenizer.model.encode_ranked(text, allowed_special=\"all\", "
                    "offsets=True)")
        texts = _texts_of(text)
        pairs = None if text_pair is None else _texts_of(text_pair)
        single = isinstance(text, str)
        plain = (not is_split_into_words and not kwargs and texts is not None
                 and (text_pair is None or (pairs is not None and len(pairs) == len(texts)))
                 and not self._user_added_tokens())
        if not plain:  # pre-split words, ids, tokens added by the user: the general road
            return super()._encode_plus(
                text, text_pair, add_special_tokens, padding_strategy, truncation_strategy, max_length,
                stride, is_split_into_words, pad_to_multiple_of, padding_side, return_tensors,
                return_token_type_ids, return_attention_mask, return_overflowing_tokens,
                return_special_tokens_mask, return_length, verbose,
                split_special_tokens=split_special_tokens, **kwargs)
        assert texts is not None
        encoded = self._model_ids(texts + (pairs or []), split_special_tokens)
        first = encoded[:len(texts)]
        second: list[list[int] | None] = list(encoded[len(texts):]) or [None] * len(texts)
        options: dict[str, Any] = dict(add_special_tokens=add_special_tokens, truncation=truncation_strategy.value,
                       max_length=max_length, stride=stride, return_token_type_ids=return_token_type_ids,
                       return_overflowing_tokens=return_overflowing_tokens,
                       return_special_tokens_mask=return_special_tokens_mask,
                       return_length=return_length, verbose=verbose)
        if single:
            return self.prepare_for_model(
                first[0], pair_ids=second[0], padding=padding_strategy.value,
                pad_to_multiple_of=pad_to_multiple_of, padding_side=padding_side,
                return_tensors=return_tensors, prepend_batch_axis=True,
                return_attention_mask=return_attention_mask, **options)
        outputs: dict[str, list[Any]] = {}
        for ids, pair_ids in zip(first, second):
            output = self.prepare_for_model(ids, pair_ids=pair_ids, padding=PaddingStrategy.DO_NOT_PAD.value,
                                            return_attention_mask=False, **options)
            for key, value in output.items():
                outputs.setdefault(key, []).append(value)
        if return_tensors and return_overflowing_tokens:
            outputs.pop("overflowing_tokens", None)
            outputs.pop("num_truncated_tokens", None)
        padded = self.pad(outputs, padding=padding_strategy.value, max_length=max_length,
                          pad_to_multiple_of=pad_to_multiple_of, padding_side=padding_side,
                          return_attention_mask=return_attention_mask)
        return BatchEncoding(dict(padded), tensor_type=return_tensors)

    def _user_added_tokens(self) -> bool:
        """Whether tokens were added with add_tokens that the model itself does not hold."""
        return any(token_id not in self._names for token_id in self._added_tokens_decoder)

    # --- decoding ----------------------------------------------------------------------------

    def _decode(self, token_ids: int | list[int], skip_special_tokens: bool = False,
                clean_up_tokenization_spaces: bool | None = None, **kwargs: Any) -> str:
        ids = [int(token_ids)] if isinstance(token_ids, int) else [int(i) for i in token_ids]
        if skip_special_tokens:
            skipped = set(self.all_special_ids)
            ids = [token_id for token_id in ids if token_id not in skipped]
        pieces, run = [], []
        for token_id in ids:
            if token_id in self._names:
                run.append(token_id)
                continue
            added = self._added_tokens_decoder.get(token_id)
            if added is None:
                raise KeyError(f"the model holds no token {token_id}")
            pieces.append(self.model.decode(run))
            pieces.append(added.content)
            run = []
        pieces.append(self.model.decode(run))
        text = "".join(pieces)
        clean = (self.clean_up_tokenization_spaces if clean_up_tokenization_spaces is None
                 else clean_up_tokenization_spaces)
        return self.clean_up_tokenization(text) if clean else text

    # --- saving -----------------------------------------------------------------------------

    def save_vocabulary(self, save_directory: str, filename_prefix: str | None = None) -> tuple[str, ...]:
        """Writes the model file (and the small module that lets AutoTokenizer find this class
        with trust_remote_code=True) into `save_directory`; returns the model file's path."""
        name = (f"{filename_prefix}-" if filename_prefix else "") + MODEL_FILE_NAME
        target = os.path.join(save_directory, name)
        if os.path.abspath(target) != os.path.abspath(self.model_file):
            self.model.save(target, overwrite=True)
        with open(os.path.join(save_directory, _REMOTE_CODE_NAME), "w", encoding="utf-8") as out:
            out.write(_REMOTE_CODE)
        return (target,)

    def save_pretrained(self, save_directory: str | os.PathLike[str], *args: Any, **kwargs: Any) -> Any:
        """As PreTrainedTokenizer.save_pretrained, with the model file among the files and an
        auto_map in tokenizer_config.json (for AutoTokenizer with trust_remote_code=True)."""
        self.init_kwargs["auto_map"] = {"AutoTokenizer": [f"tokenization_velkari.{type(self).__name__}", None]}
        return super().save_pretrained(save_directory, *args, **kwargs)


def _texts_of(value: Any) -> list[str] | None:
    """A text or a list (tuple) of texts as a list, or None for anything else (ids, words)."""
    if isinstance(value, str):
        return [value]
    if isinstance(value, (list, tuple)) and all(isinstance(item, str) for item in value):
        return list(value)
    return None


def _has(specials: Mapping[str, int]) -> str:
    if not specials:
        return "(it has none: add them with velkari_tools.add_special_tokens)"
    return "(it has " + ", ".join(repr(text) for text in specials) + ")"


def _token_names(model: Model, specials: Mapping[str, int]) -> tuple[dict[int, str], dict[str, int]]:
    """A unique string for every id: special tokens their texts, the oov id "\\x00oov", other ids
    their escaped bytes, the higher of two alike with "\\x00" and its id after."""
    names: dict[int, str] = {}
    ids: dict[str, int] = {}

    def name(token_id: int, wanted: str) -> None:
        candidate = wanted
        while candidate in ids:
            candidate = f"{candidate}\x00{token_id}"
        names[token_id] = candidate
        ids[candidate] = token_id

    for text, token_id in sorted(specials.items(), key=lambda item: item[1]):
        name(token_id, text)
    oov_id = model.oov_id
    lookup = model._maps().lookup
    for token_id in sorted(lookup):
        if token_id in names:
            continue
        raw = lookup[token_id]
        name(token_id, "\x00oov" if token_id == oov_id and not raw else escape_token(raw) or f"\x00{token_id}")
    return names, ids


AutoConfig.register(VelkariConfig.model_type, VelkariConfig, exist_ok=True)
AutoTokenizer.register(VelkariConfig, slow_tokenizer_class=VelkariTokenizer, exist_ok=True)
