"""Tools beside the velkari module: a picklable model handle, corpus encoding on local processes or
a Dask cluster, and the `velkari` command (train, encode, inspect).

The module itself stays as it is and imports nothing; this package uses tqdm for progress bars,
numpy for reading shards, and dask.distributed only when a cluster is asked for.
"""

from .corpus import CorpusError, encode_corpus, read_shards
from .model import Model, ModelError

__all__ = ["CorpusError", "Model", "ModelError", "encode_corpus", "read_shards"]
