// Anchor for the shared precompiled header; nothing to compile here.
