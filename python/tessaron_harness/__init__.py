"""What drives the built programs from outside, shared by the end-to-end tests
(tests/e2e), the whole-agent benchmark (bench/agent) and scripts/crash-trials:
where the built programs are and how to start them, a test CA, the fake control
plane and release storage, the operator's key for a test, the running service
and the crash trials.

The fake control plane is an implementation of the protocol of its own: nothing
here imports the devplane's server side (its registry, outbox or release
storage), and the devplane imports nothing from here. Keys, certificates and
signatures come from tessaron_dev's signing and certificates modules, the
operator's side, which the agent's own OpenSSL code is checked against.
"""
