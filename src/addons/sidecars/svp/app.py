"""Not written yet."""

# --- processing sessions: metadata probe and processor start ---
# --- end processing sessions ---
