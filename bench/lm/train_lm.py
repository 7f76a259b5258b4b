"""Trains a small causal transformer on one tokenizer's ids and scores it on held-out ids.

Runs in the benchmark's own Python 3.11 environment (PyTorch, numpy; nothing from velkari):
bench/bench_lm.py writes each tokenizer's ids as plain little-endian uint16 files and calls this
file once per tokenizer and seed.

    train_lm.py --train IDS --held-out IDS --vocab N --held-out-bytes B --seed S --out RESULT.json
                [--layers 4 --dim 256 --heads 4 --context 256 --batch 32 --epochs 1 --lr 1e-3
                 --threads 4]

Training reads the training ids as windows of `context` + 1 ids that start every `context` ids,
visited in an order drawn from the seed, `epochs` times over; the learning rate warms up over
the first 2 % of the steps and then falls on a cosine to a tenth. Everything that is random
(initial weights, window order, dropout is not used) comes from the seed, so the same files and
options give the same figures on the same machine.

Scoring: every held-out id after the first is predicted once, from windows of `context` ids that
move by half a window, each scoring only the ids that the previous window did not (so every
scored id but the first window's has at least half a window before it). The total
cross-entropy in bits, over the held-out text's UTF-8 bytes, is the bits per byte; the first id
(predicted from nothing) is left out, which changes the figure by less than one id's share.
"""

from __future__ import annotations

import argparse
import json
import math
import time
from pathlib import Path

import numpy as np
import torch
from torch import nn
from torch.nn import functional as F


class Block(nn.Module):
    def __init__(self, dim: int, heads: int) -> None:
        super().__init__()
        self.heads = heads
        self.norm1 = nn.LayerNorm(dim)
        self.qkv = nn.Linear(dim, 3 * dim)
        self.proj = nn.Linear(dim, dim)
        self.norm2 = nn.LayerNorm(dim)
        self.up = nn.Linear(dim, 4 * dim)
        self.down = nn.Linear(4 * dim, dim)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        b, t, d = x.shape
        q, k, v = self.qkv(self.norm1(x)).split(d, dim=2)
        shape = (b, t, self.heads, d // self.heads)
        q, k, v = (z.view(shape).transpose(1, 2) for z in (q, k, v))
        y = F.scaled_dot_product_attention(q, k, v, is_causal=True)
        x = x + self.proj(y.transpose(1, 2).reshape(b, t, d))
        return x + self.down(F.gelu(self.up(self.norm2(x))))


class LanguageModel(nn.Module):
    """Pre-norm decoder: learned positions, tied input and output embeddings."""

    def __init__(self, vocab: int, dim: int, layers: int, heads: int, context: int) -> None:
        super().__init__()
        self.embed = nn.Embedding(vocab, dim)
        self.position = nn.Embedding(context, dim)
        self.blocks = nn.ModuleList(Block(dim, heads) for _ in range(layers))
        self.norm = nn.LayerNorm(dim)
        self.apply(self._init)
        for block in self.blocks:  # residual branches scaled down with depth
            for layer in (block.proj, block.down):
                nn.init.normal_(layer.weight, std=0.02 / math.sqrt(2 * layers))

    @staticmethod
    def _init(module: nn.Module) -> None:
        if isinstance(module, (nn.Linear, nn.Embedding)):
            nn.init.normal_(module.weight, std=0.02)
        if isinstance(module, nn.Linear) and module.bias is not None:
            nn.init.zeros_(module.bias)

    def forward(self, ids: torch.Tensor) -> torch.Tensor:
        t = ids.shape[1]
        x = self.embed(ids) + self.position(torch.arange(t, device=ids.device))
        for block in self.blocks:
            x = block(x)
        return self.norm(x) @ self.embed.weight.T


def read_ids(path: str) -> np.ndarray:
    return np.fromfile(path, dtype="<u2").astype(np.int64)


def learning_rate(step: int, steps: int, peak: float) -> float:
    warmup = max(1, steps // 50)
    if step < warmup:
        return peak * (step + 1) / warmup
    progress = (step - warmup) / max(1, steps - warmup)
    return peak * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * progress)))


def score_windows(length: int, context: int) -> list[tuple[int, int, int]]:
    """(start, end, first): the input ids[start:end] predicts ids[start + 1:end + 1], and its
    positions from `first` on are scored. Windows move by half a context; each scores the
    targets after the previous window's last one, so every target is scored exactly once."""
    stride = context // 2
    last = length - 1  # inputs end here: the last target is ids[length - 1]
    windows, start, scored_to = [], 0, 0
    while scored_to < last:
        end = min(start + context, last)
        windows.append((start, end, scored_to - start))
        scored_to = end
        start += stride
    return windows


@torch.no_grad()
def held_out_bits(model: LanguageModel, ids: np.ndarray, context: int, batch: int,
                  autocast: bool) -> float:
    """Total cross-entropy in bits of ids[1:], each predicted once (see the module's text)."""
    model.eval()
    tensor = torch.from_numpy(ids)
    windows = score_windows(len(ids), context)
    full = [w for w in windows if w[1] - w[0] == context]
    total = 0.0
    with torch.autocast("cpu", dtype=torch.bfloat16, enabled=autocast):
        for i in range(0, len(full), batch):
            group = full[i:i + batch]
            x = torch.stack([tensor[s:e] for s, e, _ in group])
            y = torch.stack([tensor[s + 1:e + 1] for s, e, _ in group])
            losses = F.cross_entropy(model(x).float().transpose(1, 2), y, reduction="none")
            for row, (_, _, first) in enumerate(group):
                total += losses[row, first:].double().sum().item()
        for s, e, first in windows:
            if e - s != context:  # a short window at the end
                losses = F.cross_entropy(model(tensor[s:e].unsqueeze(0))[0].float(), tensor[s + 1:e + 1],
                                         reduction="none")
                total += losses[first:].double().sum().item()
    model.train()
    return total / math.log(2)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--train", required=True)
    parser.add_argument("--held-out", required=True)
    parser.add_argument("--vocab", type=int, required=True)
    parser.add_argument("--held-out-bytes", type=int, required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--out", required=True)
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--dim", type=int, default=256)
    parser.add_argument("--heads", type=int, default=4)
    parser.add_argument("--context", type=int, default=256)
    parser.add_argument("--batch", type=int, default=32)
    parser.add_argument("--epochs", type=float, default=1.0)
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--bf16", action="store_true", help="matrix products in bfloat16 (autocast)")
    parser.add_argument("--max-steps", type=int, default=0, help="stop after this many steps (0: no limit)")
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    train_ids, held_ids = read_ids(args.train), read_ids(args.held_out)
    if train_ids.size and int(train_ids.max()) >= args.vocab or held_ids.size and int(held_ids.max()) >= args.vocab:
        raise SystemExit(f"an id at or above the vocabulary size {args.vocab}")
    model = LanguageModel(args.vocab, args.dim, args.layers, args.heads, args.context)
    parameters = sum(p.numel() for p in model.parameters())
    decay = [p for n, p in model.named_parameters() if p.dim() >= 2]
    no_decay = [p for n, p in model.named_parameters() if p.dim() < 2]
    optimizer = torch.optim.AdamW([{"params": decay, "weight_decay": 0.1},
                                   {"params": no_decay, "weight_decay": 0.0}],
                                  lr=args.lr, betas=(0.9, 0.95))

    starts = np.arange(0, len(train_ids) - args.context - 1, args.context)
    rng = np.random.default_rng(args.seed)
    passes = math.ceil(args.epochs)
    order = np.concatenate([rng.permutation(starts) for _ in range(passes)])
    order = order[:int(round(len(starts) * args.epochs))]
    steps = len(order) // args.batch
    if args.max_steps:
        steps = min(steps, args.max_steps)
    offsets = np.arange(args.context + 1)
    began = time.perf_counter()
    losses = []
    for step in range(steps):
        chosen = order[step * args.batch:(step + 1) * args.batch]
        block = torch.from_numpy(train_ids[chosen[:, None] + offsets])
        for group in optimizer.param_groups:
            group["lr"] = learning_rate(step, steps, args.lr)
        with torch.autocast("cpu", dtype=torch.bfloat16, enabled=args.bf16):
            logits = model(block[:, :-1])
        loss = F.cross_entropy(logits.float().reshape(-1, args.vocab), block[:, 1:].reshape(-1))
        optimizer.zero_grad(set_to_none=True)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        optimizer.step()
        losses.append(loss.item())
        if step % 100 == 0 or step == steps - 1:
            elapsed = time.perf_counter() - began
            print(f"step {step + 1}/{steps} loss {loss.item():.3f} {elapsed:.0f} s", flush=True)
    train_seconds = time.perf_counter() - began
    bits = held_out_bits(model, held_ids, args.context, args.batch, args.bf16)
    result = {
        "seed": args.seed, "vocab": args.vocab, "parameters": parameters, "steps": steps,
        "train_tokens": steps * args.batch * args.context, "train_ids": int(len(train_ids)),
        "held_out_ids": int(len(held_ids)), "held_out_bytes": args.held_out_bytes,
        "held_out_bits": bits, "bits_per_byte": bits / args.held_out_bytes,
        "bits_per_token": bits / max(1, len(held_ids) - 1),
        "final_train_loss": float(np.mean(losses[-50:])) if losses else None,
        "train_seconds": train_seconds, "eval_seconds": time.perf_counter() - began - train_seconds,
        "options": {k: v for k, v in vars(args).items() if k not in ("train", "held_out", "out")},
        "torch": torch.__version__,
    }
    Path(args.out).write_text(json.dumps(result, indent=1) + "\n")
    print(f"bits per byte {result['bits_per_byte']:.4f}", flush=True)


if __name__ == "__main__":
    main()
