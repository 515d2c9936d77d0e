"""Operator tools for Tessaron: signing into the agent's formats, and the local
development control plane with its release storage (see tools/devplane/devplane)."""
