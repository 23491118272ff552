// The module functions of the media library; called only by the library start-up and end.
#pragma once

namespace media::impl {

// Declares the functions that set up and tear down the media library's process-wide state, module
// by module. The table in library_init.cpp pairs them and fixes the order in which they run; the
// order of declaration here has no effect. The buffer preloader, for example, stands before the
// file factory here but is started last. The two dictionary inits have no term and no entry of
// their own in that table.
void init_module_media_format();
void term_module_media_format();
void init_module_audio_format();
void term_module_audio_format();
void init_module_audio_format_mpeg1();
void term_module_audio_format_mpeg1();
void init_module_color_space();
void term_module_color_space();
void init_module_video_codec_type();
void term_module_video_codec_type();
void init_module_raster_image_layout();
void term_module_raster_image_layout();
void init_module_video_format();
void term_module_video_format();
void init_module_audio_buffer();
void term_module_audio_buffer();
void init_module_video_buffer();
void term_module_video_buffer();
void init_module_gain_type();
void term_module_gain_type();
void init_module_media_metadata();
void term_module_media_metadata();
void init_module_media_elem();
void term_module_media_elem();
void init_media_phono_type_dictionary();
void init_module_media_elem_block();
void term_module_media_elem_block();
void init_module_buffer_preloader();
void term_module_buffer_preloader();
void init_media_elem_block_type_dictionary();
void init_module_media_file_factory();
void term_module_media_file_factory();
void init_module_lavx_mediafile();
void term_module_lavx_mediafile();

}  // namespace media::impl
