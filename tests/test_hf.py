"""velkari_tools.hf.VelkariTokenizer with the real transformers package: what transformers code
does with a tokenizer (call it on texts and batches, pad, truncate, save and load it, AutoTokenizer),
in this process and in fresh ones."""

import importlib.util
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import velkari

from conftest import words_text, write_model
from velkari_tools import Model, SpecialTokenError, add_special_tokens
from velkari_tools.hf import MODEL_FILE_NAME, VelkariTokenizer
from transformers import AutoTokenizer, PreTrainedTokenizer

BYTE_TOKENS = {byte + 1: bytes([byte]) for byte in range(256)}
EOS, PAD, BOS = "<|endoftext|>", "<pad>", "<s>"
TEXTS = ["the quick brown fox", "naïve café 👩‍👩‍👧 क्षत्रिय", "", f"one{EOS}two", "jumps over " * 20]


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    """A model trained as the module trains, from byte tokens, with three special tokens added."""
    directory = tmp_path_factory.mktemp("hf")
    start = velkari.load_from_file(write_model(directory / "start", {0: b"", **BYTE_TOKENS}, {}, {"oov": 0}))
    (directory / "train.txt").write_text(words_text(9, 40_000) + " the quick brown fox jumps over")
    previous = os.getcwd()
    os.chdir(directory)
    try:
        start.train("train.txt", False, "train.log")
    finally:
        os.chdir(previous)
    add_special_tokens(directory / "tokenizer", directory / "special", [EOS, PAD, BOS])
    return directory / "special"


@pytest.fixture
def tokenizer(model_path):
    return VelkariTokenizer(model_path, eos_token=EOS, pad_token=PAD, bos_token=BOS)


def test_it_is_a_transformers_tokenizer_with_the_model_special_tokens(tokenizer, model_path):
    model = Model(model_path)
    ids = model.special_tokens
    assert isinstance(tokenizer, PreTrainedTokenizer) and not tokenizer.is_fast
    assert (tokenizer.eos_token_id, tokenizer.pad_token_id, tokenizer.bos_token_id) == (ids[EOS], ids[PAD], ids[BOS])
    assert len(tokenizer) == tokenizer.vocab_size == model.vocab_size  # the embedding size
    assert set(tokenizer.all_special_ids) == set(ids.values())
    vocab = tokenizer.get_vocab()
    assert sorted(vocab.values()) == sorted(model.vocab())  # one string per id
    assert tokenizer.convert_ids_to_tokens(ids[EOS]) == EOS
    assert tokenizer.convert_tokens_to_ids(tokenizer.tokenize("the fox")) == model.encode("the fox")


def test_call_encodes_as_the_model_with_special_texts_recognised(tokenizer, model_path):
    model = Model(model_path)
    expected = [model.encode(text, allowed_special="all") for text in TEXTS]
    assert tokenizer(TEXTS[0])["input_ids"] == expected[0]
    assert tokenizer(TEXTS)["input_ids"] == expected
    assert tokenizer(TEXTS[3])["input_ids"][3] == model.special_tokens[EOS]
    assert tokenizer(TEXTS[3], split_special_tokens=True)["input_ids"] == model.encode(TEXTS[3])
    assert tokenizer.encode(TEXTS[1]) == expected[1]
    assert tokenizer.tokenize(TEXTS[3]) == [tokenizer.convert_ids_to_tokens(i) for i in expected[3]]
    # pairs, and the road for pre-split words, which goes through tokenize
    pair = tokenizer("the quick", "brown fox")["input_ids"]
    assert pair == model.encode("the quick") + model.encode("brown fox")
    words = tokenizer(["the", "fox"], is_split_into_words=True)["input_ids"]
    assert words == model.encode("the") + model.encode("fox")


def test_padding_truncation_masks_and_arrays(tokenizer, model_path):
    model = Model(model_path)
    lengths = [len(model.encode(text, allowed_special="all")) for text in TEXTS]
    batch = tokenizer(TEXTS, padding=True, return_tensors="np")
    assert batch["input_ids"].shape == (len(TEXTS), max(lengths))
    assert batch["input_ids"].dtype == np.int64
    assert batch["attention_mask"].sum(axis=1).tolist() == lengths
    assert (batch["input_ids"][batch["attention_mask"] == 0] == tokenizer.pad_token_id).all()
    cut = tokenizer(TEXTS, padding="max_length", truncation=True, max_length=5, return_tensors="np")
    assert cut["input_ids"].shape == (len(TEXTS), 5)
    assert cut["attention_mask"].sum(axis=1).tolist() == [min(n, 5) for n in lengths]
    assert cut["input_ids"][4].tolist() == model.encode(TEXTS[4])[:5]
    left = tokenizer(TEXTS[:2], padding=True, padding_side="left")["input_ids"]
    assert left[0][-lengths[0]:] == model.encode(TEXTS[0]) and left[0][0] == tokenizer.pad_token_id
    ended = VelkariTokenizer(model_path, eos_token=EOS, special_tokens_pattern="eos")
    assert ended(TEXTS[0])["input_ids"] == model.encode(TEXTS[0]) + [model.special_tokens[EOS]]


@pytest.mark.skipif(importlib.util.find_spec("torch") is None, reason="torch is not installed")
def test_torch_tensors(tokenizer):
    batch = tokenizer(TEXTS, padding=True, return_tensors="pt")
    assert batch["input_ids"].shape[0] == len(TEXTS)


def test_decode_and_batch_decode(tokenizer, model_path):
    batch = tokenizer(TEXTS, padding=True)["input_ids"]
    assert tokenizer.batch_decode(batch, skip_special_tokens=True) == [t.replace(EOS, "") for t in TEXTS]
    assert tokenizer.decode(batch[3]) == TEXTS[3] + PAD * (len(batch[3]) - len(tokenizer(TEXTS[3])["input_ids"]))
    assert tokenizer.decode(np.array(batch[0])) == tokenizer.decode(batch[0])
    assert tokenizer.decode(tokenizer.eos_token_id) == EOS
    with pytest.raises(KeyError, match="the model holds no token 65000"):
        tokenizer.decode([1, 65000])


def test_tokens_added_in_transformers_still_encode_and_decode(model_path):
    tokenizer = VelkariTokenizer(model_path, eos_token=EOS)
    assert tokenizer.add_tokens(["<new>"]) == 1
    new_id = tokenizer.convert_tokens_to_ids("<new>")
    assert new_id == len(tokenizer) - 1 and new_id not in Model(model_path).vocab()
    ids = tokenizer("a<new>b")["input_ids"]
    assert new_id in ids and tokenizer.decode(ids) == "a<new>b"


@pytest.mark.parametrize(("keywords", "message"), [
    (dict(eos_token="</s>"), "eos_token='</s>' is not a special token of the model (it has "
                             "'<|endoftext|>', '<pad>', '<s>')"),
    (dict(pad_token="the"), "pad_token='the' is not a special token of the model"),
], ids=["unknown", "ordinary-token"])
def test_a_special_token_the_model_lacks_is_refused(model_path, keywords, message):
    with pytest.raises(SpecialTokenError) as raised:
        VelkariTokenizer(model_path, **keywords)
    assert str(raised.value).startswith(message)


def test_a_model_without_special_tokens_says_how_to_add_them(tmp_path):
    path = write_model(tmp_path / "m", {0: b"", 1: "a"}, {}, {"oov": 0, "a": 1})
    with pytest.raises(SpecialTokenError) as raised:
        VelkariTokenizer(path, eos_token=EOS)
    assert "(it has none: add them with velkari_tools.add_special_tokens)" in str(raised.value)
    assert VelkariTokenizer(path)("aa")["input_ids"] == [1, 1]


def test_save_pretrained_and_from_pretrained_round_trip(tokenizer, model_path, tmp_path):
    saved = tokenizer.save_pretrained(tmp_path / "saved")
    assert str(tmp_path / "saved" / MODEL_FILE_NAME) in saved
    assert (tmp_path / "saved" / MODEL_FILE_NAME).read_bytes() == model_path.read_bytes()
    config = json.loads((tmp_path / "saved" / "tokenizer_config.json").read_text())
    assert config["tokenizer_class"] == "VelkariTokenizer" and config["eos_token"] == EOS
    loaded = VelkariTokenizer.from_pretrained(tmp_path / "saved")
    assert (loaded.eos_token, loaded.pad_token, loaded.bos_token) == (EOS, PAD, BOS)
    assert loaded(TEXTS, padding=True)["input_ids"] == tokenizer(TEXTS, padding=True)["input_ids"]
    loaded.save_pretrained(tmp_path / "saved")  # again over itself, from its own file
    assert (tmp_path / "saved" / MODEL_FILE_NAME).read_bytes() == model_path.read_bytes()
    assert AutoTokenizer.from_pretrained(tmp_path / "saved")(TEXTS)["input_ids"] == tokenizer(TEXTS)["input_ids"]


LOAD = """
import sys
from transformers import AutoTokenizer
tokenizer = AutoTokenizer.from_pretrained(sys.argv[1], **({{"trust_remote_code": True}} if sys.argv[2] == "remote" else {{}}))
print(type(tokenizer).__name__, tokenizer.eos_token_id, tokenizer({text!r})["input_ids"])
"""


@pytest.mark.parametrize("how", ["remote", "imported"])
def test_auto_tokenizer_loads_it_in_a_fresh_process(tokenizer, tmp_path, how):
    tokenizer.save_pretrained(tmp_path / "saved")
    script = LOAD.format(text=TEXTS[3])
    if how == "imported":
        script = "import velkari_tools.hf\n" + script
    env = dict(os.environ, HF_HOME=str(tmp_path / "hf-home"), HF_HUB_OFFLINE="1")
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path / "saved"), how],
                            capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stderr
    ids = tokenizer(TEXTS[3])["input_ids"]
    assert result.stdout.strip() == f"VelkariTokenizer {tokenizer.eos_token_id} {ids}"


def test_without_trust_auto_tokenizer_refuses_and_names_the_option(tokenizer, tmp_path):
    tokenizer.save_pretrained(tmp_path / "saved")
    script = "import sys\nfrom transformers import AutoTokenizer\nAutoTokenizer.from_pretrained(sys.argv[1])"
    env = dict(os.environ, HF_HOME=str(tmp_path / "hf-home"), HF_HUB_OFFLINE="1")
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path / "saved")],
                            capture_output=True, text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)
    assert result.returncode != 0 and "trust_remote_code=True" in result.stderr


def test_ids_with_gaps_give_an_embedding_size_beyond_the_highest(model_path, tmp_path):
    # A special token at an id the user named, far above the others: every id must fit the
    # embedding that len(tokenizer) sizes, and a token added in transformers must not take an id
    # the model holds.
    named = add_special_tokens(model_path, tmp_path / "named", {"<|im_start|>": 60000})
    tokenizer = VelkariTokenizer(tmp_path / "named", eos_token=EOS)
    assert len(tokenizer) == tokenizer.vocab_size == 60001
    ids = tokenizer(f"a<|im_start|>b{EOS}")["input_ids"]
    assert 60000 in ids and max(ids) < len(tokenizer)
    assert tokenizer.add_tokens(["<new>"]) == 1
    assert tokenizer.convert_tokens_to_ids("<new>") == 60001 == len(tokenizer) - 1
    assert tokenizer.decode(tokenizer("x<new>")["input_ids"]) == "x<new>"
    held = set(named.vocab())
    gap = next(i for i in range(60000) if i not in held)
    with pytest.raises(KeyError, match=f"the model holds no token {gap}"):
        tokenizer.decode([gap])


def encode_in_worker(tokenizer, texts):
    return tokenizer(texts, padding=True)["input_ids"]


def test_the_tokenizer_goes_to_worker_processes(tokenizer, model_path, tmp_path):
    # as datasets.map(num_proc=N) and DataLoader workers send it: pickled, to a fresh process that
    # needs no model file
    import multiprocessing
    import shutil

    copy = tmp_path / "model"
    shutil.copy(model_path, copy)
    travelling = VelkariTokenizer(copy, eos_token=EOS, pad_token=PAD)
    copy.unlink()
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        assert pool.apply(encode_in_worker, (travelling, TEXTS)) == tokenizer(TEXTS, padding=True)["input_ids"]


def test_offsets_asked_of_the_tokenizer_say_where_they_are(tokenizer, model_path):
    with pytest.raises(NotImplementedError, match=r"tokenizer.model.encode_ranked\(text, allowed_special=\"all\", offsets=True\)"):
        tokenizer(TEXTS[0], return_offsets_mapping=True)
    ids, spans = tokenizer.model.encode_ranked(TEXTS[3], allowed_special="all", offsets=True)
    assert ids == tokenizer(TEXTS[3])["input_ids"] and TEXTS[3][slice(*spans[3])] == EOS
