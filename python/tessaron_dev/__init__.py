"""Operator tools for Tessaron: signing into the agent's formats
(tools/tessaron-sign), and the local development control plane with its
development CA and release storage (tools/devplane/devplane).

The test harness (tessaron_harness) signs and makes its certificates with the
signing and certificates modules; nothing here imports the harness."""
