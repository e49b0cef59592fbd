# cmake -DSRC=<source> -DDST=<base folder> -P LayBaseFolder.cmake
foreach(d models/Tarn_Models/model_data models/MDX_Net_Models/model_data/mdx_c_configs
          models/Demucs_Models/model_data models/Demucs_Models/v3_v4_repo
          lib_v5/tarn_network/modelparams gui_data/saved_settings gui_data/saved_ensembles
          gui_data/img gui_data/fonts/Montserrat gui_data/fonts/centurygothic gui_data/fonts/other
          ensemble_temps temp_sample_clips tmp)
  file(MAKE_DIRECTORY ${DST}/${d})
endforeach()
if(EXISTS ${SRC}/data)
  file(COPY ${SRC}/data/ DESTINATION ${DST})
endif()
if(EXISTS ${SRC}/third_party/fonts)
  file(COPY ${SRC}/third_party/fonts/ DESTINATION ${DST}/gui_data/fonts)
endif()
