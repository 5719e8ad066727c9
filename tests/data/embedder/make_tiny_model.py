"""Writes a tiny BERT-shaped embedding model for the embedder's tests.

Inputs input_ids, attention_mask and token_type_ids (int64 [batch, tokens]); output
last_hidden_state (float [batch, tokens, hidden]). Each token's hidden state is row `id` of a
fixed table, so a test can compute the pooled vector by hand:
    value(id, d) = ((id * 31 + d * 17) % 101 - 50) / 50
The attention mask is taken and ignored, as a real model's padding rows still get values.

Usage: /usr/bin/python3 make_tiny_model.py <output.onnx> [hidden size, default 384] [vocabulary size, default 64]
"""
import sys

from onnx import TensorProto, checker, helper


def main():
    output = sys.argv[1]
    hidden = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    vocabulary = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    table = [((token * 31 + d * 17) % 101 - 50) / 50 for token in range(vocabulary) for d in range(hidden)]
    types = [0.0] * (2 * hidden)
    graph = helper.make_graph(
        [
            helper.make_node("Gather", ["table", "input_ids"], ["token_states"], axis=0),
            helper.make_node("Gather", ["types", "token_type_ids"], ["type_states"], axis=0),
            helper.make_node("Add", ["token_states", "type_states"], ["last_hidden_state"]),
            helper.make_node("Identity", ["attention_mask"], ["mask_unused"]),
        ],
        "tiny_embedder",
        [
            helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "tokens"]),
            helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "tokens"]),
            helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "tokens"]),
        ],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "tokens", hidden])],
        [
            helper.make_tensor("table", TensorProto.FLOAT, [vocabulary, hidden], table),
            helper.make_tensor("types", TensorProto.FLOAT, [2, hidden], types),
        ],
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="tbk-tests")
    model.ir_version = 8
    checker.check_model(model)
    with open(output, "wb") as out:
        out.write(model.SerializeToString())


if __name__ == "__main__":
    main()
