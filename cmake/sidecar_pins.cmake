# The download pins the bundled sidecars carry, one JSON object per add-on written to <folder>/<id>.json for
# cmake/generate_sidecar_table.cmake, which compiles it into that sidecar's source. All empty by default: such a
# build lets no sidecar fetch a model, and models copied in by hand still work.
#
# - auto-tagger: from the tagger models' pins of cmake/generate_model_pins.cmake (hub address, owner, and per
#   file its revision, size and SHA-256), as {"hub_url", "models": {name: {"repo_id", "files": {file: {"revision",
#   "size", "sha256"}}}}}; a file is carried only with all three.
# - age-detector: QUILLMARSH_AGE_DETECTOR_PINS, a JSON object {"mivolo": {"repo_id", "revision"}, "yolo": {"url",
#   "size", "sha256"}, "insightface": {"url_base", "files": {name: {"size", "sha256"}}}}.
# - whisper-subtitles: QUILLMARSH_WHISPER_PINS, a JSON object {"models": {size: {"url_base", "files": {name:
#   {"size", "sha256"}}}}}.
#
#   include(sidecar_pins.cmake); quillmarsh_sidecar_pins(<folder>)   (after generate_model_pins.cmake)
set(QUILLMARSH_AGE_DETECTOR_PINS "{}" CACHE STRING "Age detector download pins (JSON object)")
set(QUILLMARSH_WHISPER_PINS "{}" CACHE STRING "Whisper speech model download pins (JSON object)")

function(quillmarsh_write_if_changed path text)
  set(previous "")
  if(EXISTS "${path}")
    file(READ "${path}" previous)
  endif()
  if(NOT previous STREQUAL text)
    file(WRITE "${path}" "${text}")
  endif()
endfunction()

function(quillmarsh_json_object_pins name text)
  string(JSON kind ERROR_VARIABLE problem TYPE "${text}")
  if(problem OR NOT kind STREQUAL "OBJECT")
    message(FATAL_ERROR "${name} must be a JSON object: ${problem}")
  endif()
endfunction()

function(quillmarsh_sidecar_pins folder)
  file(MAKE_DIRECTORY "${folder}")
  set(models "{}")
  set(tagger_repos "vit-v3=wd-vit-tagger-v3" "eva02-large-v3=wd-eva02-large-tagger-v3" "swinv2-v3=wd-swinv2-tagger-v3")
  if(NOT QUILLMARSH_MODEL_TAGGER_OWNER STREQUAL "")
    foreach(entry IN LISTS QUILLMARSH_MODEL_FILES)
      string(REPLACE "=" ";" parts "${entry}")
      list(GET parts 0 key)
      list(GET parts 1 model)
      list(GET parts 2 file)
      set(repo "")
      foreach(pair IN LISTS tagger_repos)
        string(REPLACE "=" ";" named "${pair}")
        list(GET named 0 candidate)
        if(candidate STREQUAL model)
          list(GET named 1 repo)
        endif()
      endforeach()
      set(revision "${QUILLMARSH_MODEL_${key}_REVISION}")
      set(size "${QUILLMARSH_MODEL_${key}_SIZE}")
      set(sha256 "${QUILLMARSH_MODEL_${key}_SHA256}")
      if(repo STREQUAL "" OR revision STREQUAL "" OR size STREQUAL "" OR sha256 STREQUAL "")
        continue()
      endif()
      string(JSON has ERROR_VARIABLE missing GET "${models}" "${model}")
      if(missing)
        string(JSON models SET "${models}" "${model}"
          "{\"repo_id\": \"${QUILLMARSH_MODEL_TAGGER_OWNER}/${repo}\", \"files\": {}}")
      endif()
      string(JSON models SET "${models}" "${model}" "files" "${file}"
        "{\"revision\": \"${revision}\", \"size\": ${size}, \"sha256\": \"${sha256}\"}")
    endforeach()
  endif()
  if(models STREQUAL "{}")
    set(tagger "{}")
  else()
    string(JSON tagger SET "{}" "hub_url" "\"${QUILLMARSH_MODEL_HUB_URL}\"")
    string(JSON tagger SET "${tagger}" "models" "${models}")
  endif()
  quillmarsh_write_if_changed("${folder}/auto-tagger.json" "${tagger}")

  quillmarsh_json_object_pins(QUILLMARSH_AGE_DETECTOR_PINS "${QUILLMARSH_AGE_DETECTOR_PINS}")
  quillmarsh_json_object_pins(QUILLMARSH_WHISPER_PINS "${QUILLMARSH_WHISPER_PINS}")
  quillmarsh_write_if_changed("${folder}/age-detector.json" "${QUILLMARSH_AGE_DETECTOR_PINS}")
  quillmarsh_write_if_changed("${folder}/whisper-subtitles.json" "${QUILLMARSH_WHISPER_PINS}")
endfunction()
