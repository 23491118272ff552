select id, name, user_name, network_id, stamp from schedules order by id
