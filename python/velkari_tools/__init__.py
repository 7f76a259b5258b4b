"""Tools beside the velkari module: training from text and JSON-lines corpora, a picklable model
handle, starting models and vocabulary cuts, corpus encoding on local processes or a Dask
cluster, and the `velkari` command (train, encode, inspect, show).

Training:
    train(inputs=None, directory=None, *, texts=None, chunked=False, vocab_size=None, ...)
        -> Model trains as `velkari train` does and returns the trained model: over the whole
        corpus (files and/or texts in memory) by default, the module's training in chunks, in
        a child process, with chunked=True; special=[...] adds special tokens to either.
    write_empty_model(path, byte_fallback=False) writes a starting model;
    cut_model(source, target, vocab_size) writes a model cut to its ids below vocab_size.

Using a model:
    Model(path): encode (the rank-order encoding; encoding="module" for the module's),
        encode_ranked, encode_batch (on every core), decode, count, truncate, special_tokens,
        vocab, vocab_size, id_to_token, token_to_id, save; it pickles as the model file's bytes,
        so it travels to worker processes and machines.
    add_special_tokens(model_path, target_path, tokens) writes a model with special tokens.

Encoding a corpus:
    encode_corpus(model, inputs, out, ...) writes shards of uint16 ids and a manifest;
    read_shards(out) gives the documents' ids back.

Failures: VelkariError, the base of TrainError (training), ModelError (a model file or the
module), CorpusError (corpus encoding), ShowError (`velkari show`) and SpecialTokenError.

The module itself stays as it is and imports nothing; this package uses tqdm for progress bars,
numpy for reading shards, and dask.distributed only when a cluster is asked for.
"""

from .corpus import encode_corpus, read_shards
from .errors import CorpusError, ModelError, ShowError, SpecialTokenError, TrainError, VelkariError
from .model import Model
from .special import add_special_tokens
from .training import train
from .vocab import cut_model, write_empty_model

__all__ = ["CorpusError", "Model", "ModelError", "ShowError", "SpecialTokenError", "TrainError",
           "VelkariError", "add_special_tokens", "cut_model", "encode_corpus", "read_shards", "train",
           "write_empty_model"]
